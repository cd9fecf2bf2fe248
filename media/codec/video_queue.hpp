// The viewer's video queue: the receive path pushes every Video message, the
// "video-decode" thread takes them. Keyframe waits, generations and trimming keep
// only what a decoder can still use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/codec/h264_decoder.hpp"
#include "proto/msg.hpp"

namespace videoq {

// Counters of the viewer's shared state (times in microseconds, durations
// saturated to 2^32 - 1).
struct VideoStats {
  std::atomic<uint32_t> video_received{0};
  std::atomic<uint32_t> video_dropped{0};
  std::atomic<uint32_t> video_queue_max{0};
  std::atomic<uint64_t> video_queue_len{0};
  std::atomic<uint32_t> video_keyframe_requests{0};
  std::atomic<bool> video_keyframe_wait{false};
  std::atomic<uint64_t> video_wait_us_sum{0};
  std::atomic<uint32_t> video_wait_count{0};
  std::atomic<uint32_t> video_wait_us_max{0};
  std::atomic<uint32_t> video_to_decoder{0};
  std::atomic<uint64_t> video_decode_us_sum{0};
  std::atomic<uint32_t> video_decode_count{0};
  std::atomic<uint32_t> video_decode_us_max{0};
  std::atomic<uint32_t> video_decoded{0};
  std::atomic<uint32_t> video_skipped{0};
  std::atomic<uint64_t> video_convert_us_sum{0};
  std::atomic<uint32_t> video_convert_count{0};
  std::atomic<uint32_t> video_convert_us_max{0};
  std::atomic<uint32_t> video_shown{0};
  std::atomic<uint32_t> video_shown_since_poll{0};
  std::atomic<uint64_t> picture_seq{0};
};

// Where the queue and its decode thread deliver: the viewer's shared host state.
// Called from the receive paths and from the decode thread.
class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual VideoStats& stats() = 0;
  // A message for the host (NeedKeyframe, Caps); dropped when there is no session.
  virtual void send_msg(proto::Msg msg) = 0;
  virtual void set_status(std::string text) = 0;
  // "{name} ({GPU|CPU})" of the decoder in use.
  virtual void set_decoder_label(std::string label) = 0;
  // Lays the tile layer over the RGBA picture (width*height*4 bytes), publishes it
  // as picture `seq` and asks for a repaint. Swaps: `rgba` comes back holding the
  // buffer of the previous picture, for reuse.
  virtual void publish(std::vector<uint8_t>& rgba, uint32_t width, uint32_t height, uint64_t seq) = 0;
};

struct VideoItem {
  std::vector<uint8_t> data;
  base::Clock::time_point arrival;
  uint32_t width = 0, height = 0;
  uint32_t generation = 0;
  bool key = false;
};

class VideoQueue {
 public:
  VideoQueue(std::shared_ptr<VideoSink> sink, std::shared_ptr<base::Clock> clock);

  // One received Video message (its data may be anything the network delivered).
  void push(uint32_t width, uint32_t height, bool key, std::vector<uint8_t> data);
  // Starts a keyframe wait: queued keyframes stop being starting points.
  void request_keyframe();
  // Reminds the host at most every 1.5 s while waiting.
  void ask_again();

  uint32_t generation() const { return generation_.load(); }
  bool waiting() const { return waiting_.load(); }
  size_t length() const;

  VideoSink& sink() { return *sink_; }
  base::Clock& clock() { return *clock_; }

  // For the decode thread: drops what cannot be decoded any more and takes the
  // oldest remaining item; none when the list is empty.
  std::optional<VideoItem> take();
  // The wake word; read it before looking for work, then wait with it.
  uint32_t wake_count() const { return wake_.load(); }
  // Sleeps until the wake word differs from `seen` or `timeout` passes (real time).
  void wait_for_work(uint32_t seen, std::chrono::milliseconds timeout, const std::stop_token& stop);
  // Wakes the sleeper (new work, or the owner lets go).
  void wake();

 private:
  std::shared_ptr<VideoSink> sink_;
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex items_mu_;
  std::deque<VideoItem> items_;
  std::mutex last_request_mu_;
  base::Clock::time_point last_request_;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::atomic<uint32_t> wake_{0};
  std::atomic<uint32_t> generation_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace videoq
