// The viewer's video path publishing into the shared host state: pictures with the
// refine layer laid over them, the decoder's figures, and a repaint of the window.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/codec/video_queue_decode.hpp"

namespace app_core {
struct HostState;
struct Picture;
}
namespace layer {
struct Layer;
}

namespace videoq {

// Copies the layer's tiles over an RGBA picture of the same size: opaque tiles whole,
// mixed tiles where the layer's alpha is 255. Nothing when sizes disagree.
void compose_layer(const layer::Layer& layer, std::span<uint8_t> rgba, uint32_t width, uint32_t height);

class HostVideoSink final : public VideoSink {
 public:
  explicit HostVideoSink(std::shared_ptr<app_core::HostState> state);

  VideoStats& stats() override { return stats_; }
  void send_msg(proto::Msg msg) override;
  void set_status(std::string text) override;
  void set_decoder_label(std::string label) override;
  void publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t seq) override;

  // Copies the queue's figures into the host state (also done on every publish).
  void sync_figures();

 private:
  std::shared_ptr<app_core::HostState> state_;
  VideoStats stats_;
  std::shared_ptr<app_core::Picture> previous_;  // the picture last published, for buffer reuse
};

// Decode options for the viewer: the system clock and h264::nv12_to_rgba.
DecodeOptions host_decode_options();

// The queue with its running decode thread, publishing into `state`.
DecodeThread spawn_host_decoder(std::shared_ptr<app_core::HostState> state);

}  // namespace videoq
