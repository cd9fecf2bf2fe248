// The viewer's picture queue as the direct path's picture sink. Header only:
// the viewer session (which links the codec library) includes it; the net
// library itself does not depend on the codec library.
#pragma once

#include <memory>

#include "media/codec/video_queue.hpp"
#include "net/p2p_endpoint.hpp"

namespace p2p {

class VideoQueueSink final : public PictureSink {
 public:
  explicit VideoQueueSink(std::shared_ptr<videoq::VideoQueue> queue) : queue_(std::move(queue)) {}
  void push(uint32_t width, uint32_t height, bool key, std::vector<uint8_t> data) override {
    queue_->push(width, height, key, std::move(data));
  }
  // Lost pictures: the queue starts a key frame wait and asks the host once.
  void pictures_lost() override { queue_->request_keyframe(); }

 private:
  std::shared_ptr<videoq::VideoQueue> queue_;
};

inline std::shared_ptr<PictureSink> video_queue_sink(std::shared_ptr<videoq::VideoQueue> queue) {
  return std::make_shared<VideoQueueSink>(std::move(queue));
}

}  // namespace p2p
