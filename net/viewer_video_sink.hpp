// Where the viewer's picture decoder delivers: the shared host state.
#pragma once

#include <memory>

#include "app/host_state.hpp"
#include "media/codec/video_queue.hpp"

namespace viewer {

class HostVideoSink final : public videoq::VideoSink {
 public:
  explicit HostVideoSink(std::shared_ptr<app_core::HostState> shared) : shared_(std::move(shared)) {}
  videoq::VideoStats& stats() override { return stats_; }
  void send_msg(proto::Msg msg) override { shared_->send_msg(std::move(msg)); }
  void set_status(std::string text) override { shared_->set_status(std::move(text)); }
  void set_decoder_label(std::string label) override { shared_->decoder_info.set(std::move(label)); }
  // Stamps the picture from the shared picture counter, not the decoder's own.
  void publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t seq) override;

 private:
  std::shared_ptr<app_core::HostState> shared_;
  videoq::VideoStats stats_;
};

}  // namespace viewer
