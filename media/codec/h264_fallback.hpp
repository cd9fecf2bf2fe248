// The host's H.264 fallback ladder (width caps 3840, 2560, 1920, then JPEG for
// 5 s) and the direct path that encodes the capturer's graphics-card frame with
// its key-picture gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "media/codec/h264_encoder.hpp"
#include "proto/msg.hpp"

namespace hostside {

// Shared by the capture loop and the encoder thread.
struct H264Fallback {
  explicit H264Fallback(std::shared_ptr<base::Clock> clock);

  std::shared_ptr<base::Clock> clock;
  base::Clock::time_point start;
  std::atomic<uint64_t> retry_at{0};         // milliseconds since start; JPEG until then
  std::atomic<uint16_t> width_cap{UINT16_MAX};  // widths are kept at or below it

  uint64_t elapsed_ms() const;
  // True while the host is to send JPEG instead of H.264.
  bool jpeg_now() const { return elapsed_ms() < retry_at.load(); }
};

// After an H.264 failure at `width`: true when a smaller width is to be tried
// (the cap is lowered), false when JPEG is to be used for 5 seconds.
bool h264_fallback(H264Fallback& fallback, uint32_t width);

// Bitrate of the direct path: scaled with the pixel count against 2560 x 1440,
// never below `bitrate`, at most 20 Mbit/s.
uint32_t direct_bitrate(uint32_t width, uint32_t height, uint32_t bitrate);

struct KeyframeGate {
  uint64_t withheld = 0;   // pictures dropped because the viewer needed a key picture
  uint32_t wait = 0;       // pictures since the last forced key picture while waiting
  uint8_t generation = 1;
  bool synced = false;
  bool forced = false;
};

// The capturer's current frame on the graphics card.
struct GpuFrame {
  const h264::GpuDevice* device = nullptr;
  const h264::GpuTexture* texture = nullptr;
};

class GpuFrameSource {
 public:
  virtual ~GpuFrameSource() = default;
  // The frame as a texture of width x height; none when the capturer has none.
  virtual std::optional<GpuFrame> gpu_frame(uint32_t width, uint32_t height) = 0;
};

// The session's status record: status text and the two rates.
class VideoStatus {
 public:
  virtual ~VideoStatus() = default;
  virtual void set_text(std::string text) = 0;
  virtual void set_rates(float pictures_per_second, float kilobits_per_second) = 0;
};

// Puts one message on the session's outgoing queue; false when it is closed.
using VideoOut = std::function<bool(proto::Msg)>;

struct DirectEncoder {
  h264::H264Encoder encoder;
  uint32_t width = 0, height = 0;
};

struct DirectStats {
  base::Clock::time_point since;
  uint64_t bytes = 0;
  uint32_t pictures = 0;
  bool sharp = false;
};

// Everything the capture loop owns and lends to each step.
struct DirectPath {
  explicit DirectPath(std::shared_ptr<base::Clock> clock);

  std::shared_ptr<base::Clock> clock;
  bool direct_off = false;
  std::optional<DirectEncoder> encoder;
  KeyframeGate gate;
  DirectStats stats;
  h264::EncoderPasses encoders;  // hardware candidates; this machine has none
};

// One picture on the direct path; true when handled there (sent, or nothing to
// send), false when the caller must take the older way for it.
bool direct_path_step(GpuFrameSource& capturer, DirectPath& path, uint32_t width, uint32_t height, uint32_t bitrate,
                      bool keyframe, bool sharp, H264Fallback& fallback, const VideoOut& queue, VideoStatus& status,
                      std::atomic<uint8_t>& receiver_generation);

// Ends the direct encoder; the slot becomes empty.
void close_direct_encoder(std::optional<DirectEncoder>& encoder);

}  // namespace hostside
