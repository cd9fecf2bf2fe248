// The "video-decode" thread: decoder choice, restarts, conversion and publishing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/video_queue.hpp"

namespace videoq {

struct DecodeOptions {
  std::shared_ptr<base::Clock> clock;  // the system clock when empty
  h264::Nv12ToRgba convert = nullptr;  // h264::nv12_to_rgba
  // Opens a decoder for (width, height, use_aperture); the libavcodec one when empty.
  std::function<Result<h264::H264Decoder>(uint32_t, uint32_t, bool)> open_decoder;
};

// The decode thread's work, one item at a time (tests drive it directly).
class DecodeLoop {
 public:
  DecodeLoop(std::shared_ptr<VideoQueue> queue, DecodeOptions options);
  // Takes and handles one item; false when the queue was empty.
  bool step();
  // The empty-queue branch: a reminder to the host while waiting for a keyframe.
  void idle();
  // The thread body: runs until `stop` or until nobody else holds the queue.
  void run(const std::stop_token& stop);

  bool has_decoder() const { return decoder_.has_value(); }
  const h264::H264Decoder* decoder() const { return decoder_ ? &*decoder_ : nullptr; }

 private:
  void handle(VideoItem item);
  void end_decoder() { decoder_.reset(); }

  std::shared_ptr<VideoQueue> queue_;
  DecodeOptions opt_;
  std::optional<h264::H264Decoder> decoder_;
  uint32_t no_picture_ = 0;
  base::Clock::time_point last_shown_;
  std::vector<uint8_t> rgba_;
};

// The queue with its running "video-decode" thread; the owner stops and joins it.
class DecodeThread {
 public:
  DecodeThread(std::shared_ptr<VideoQueue> queue, std::jthread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  DecodeThread(DecodeThread&&) = default;
  ~DecodeThread();
  const std::shared_ptr<VideoQueue>& queue() const { return queue_; }
  // Lets go of the queue; the thread ends once every other holder has too.
  void release_queue();
  bool joinable() const { return thread_.joinable(); }
  void join();

 private:
  std::shared_ptr<VideoQueue> queue_;
  std::weak_ptr<VideoQueue> weak_;
  std::jthread thread_;
};

// Creates the queue and starts "video-decode" on it. If the thread cannot start the
// queue is returned all the same (nothing will decode it).
DecodeThread spawn_decoder(std::shared_ptr<VideoSink> sink, DecodeOptions options);

}  // namespace videoq
