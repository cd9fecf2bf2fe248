// The capture-graph calls of the DirectShow camera branch, behind one small
// interface. This machine has no DirectShow: its backend finds no devices.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"

namespace dshow {

// The device walk's view of one video input device.
struct DeviceEntry {
  bool bag = true;  // false: its property bag cannot be bound (the device is skipped)
  std::string friendly_name, device_path;
};

// The graph's building calls, in their order.
enum class Step : int {
  FilterGraph = 1, GraphBuilder, SetFiltergraph, AddSource, CreateGrabber, GrabberInterface, SetMediaType,
  SetBufferSamples, SetOneShot, AddGrabber, CreateNullRenderer, AddRenderer, RenderStream,
  GetConnectedType, CheckHeader, CheckSize, MediaControl, Run,
};

// The connected type as far as the branch reads it.
struct ConnectedType {
  bool video_info = false;  // format type FORMAT_VideoInfo
  uint32_t format_size = 0;
  bool has_block = false;
  int32_t bi_width = 0, bi_height = 0;
};

class GraphBackend {
 public:
  virtual ~GraphBackend() = default;
  // System device enumerator and the class enumerator of the video input category.
  virtual Status open_enumerator() = 0;
  // The next device; none at the end.
  virtual std::optional<DeviceEntry> next_device() = 0;
  // Binds the device last returned to a source filter.
  virtual Status bind_source() = 0;
  // One building call of the table (all but GetConnectedType, CheckHeader and CheckSize).
  virtual Status step(Step s) = 0;
  virtual Result<ConnectedType> connected_type() = 0;
  // GetCurrentBuffer: with an empty span only the size; else fills it.
  virtual Result<uint32_t> current_buffer(std::span<uint8_t> into) = 0;
  virtual void stop() = 0;     // IMediaControl::Stop
  virtual void release() = 0;  // everything made so far
};

// The machine's backend; a new one per use.
std::unique_ptr<GraphBackend> system_backend();

// "<message> (0x<code>)", or "0x<code>" without a message.
std::string hresult_text(uint32_t code, std::string_view message);

}  // namespace dshow
