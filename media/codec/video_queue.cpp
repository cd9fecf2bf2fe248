/*
 * Holds encoded pictures between the receiving side and one decoding consumer, and throws away
 * those that can no longer be decoded. push() marks an item with the current generation; take()
 * discards items of older generations and starts at the newest usable keyframe. request_keyframe()
 * raises the generation and sets the waiting flag, after which push() refuses everything but a
 * keyframe. The list, the request time and the wake counter have a mutex each, and messages to the
 * sink go out with none of them held.
 */
#include "media/codec/video_queue.hpp"

#include <algorithm>

#include "app/logs.hpp"

namespace videoq {

namespace {

constexpr size_t kTrimLength = 9;
constexpr auto kTrimAge = std::chrono::milliseconds(300);
constexpr auto kReminderGap = std::chrono::milliseconds(1500);

void atomic_max(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

VideoQueue::VideoQueue(std::shared_ptr<VideoSink> sink, std::shared_ptr<base::Clock> clock)
    : sink_(std::move(sink)), clock_(clock ? std::move(clock) : base::system_clock()) {
  last_request_ = clock_->now();
}

size_t VideoQueue::length() const {
  std::lock_guard lk(items_mu_);
  return items_.size();
}

void VideoQueue::wake() {
  {
    std::lock_guard lk(wake_mu_);
    // The count changes under the mutex so that a sleeper between its check and its wait cannot
    // miss it.
    wake_.fetch_add(1);
  }
  wake_cv_.notify_one();
}

void VideoQueue::wait_for_work(uint32_t seen, std::chrono::milliseconds timeout, const std::stop_token& stop) {
  std::unique_lock lk(wake_mu_);
  // A stop request alone does not notify; the stopper must also call wake(), or the sleep lasts
  // until the timeout.
  wake_cv_.wait_for(lk, timeout, [&] { return wake_.load() != seen || stop.stop_requested(); });
}

void VideoQueue::request_keyframe() {
  // Each call raises the generation, but only the one that starts the wait sends a message.
  generation_.fetch_add(1);
  VideoStats& st = sink_->stats();
  st.video_keyframe_wait = true;
  if (!waiting_.exchange(true)) {
    st.video_keyframe_requests.fetch_add(1);
    {
      std::lock_guard lk(last_request_mu_);
      last_request_ = clock_->now();
    }
    sink_->send_msg(proto::NeedKeyframe{});
  }
  wake();
}

void VideoQueue::ask_again() {
  if (!waiting_.load()) return;
  {
    std::lock_guard lk(last_request_mu_);
    auto now = clock_->now();
    if (now < last_request_ || now - last_request_ < kReminderGap) return;
    last_request_ = now;
  }
  main::capture_log("viewer: still waiting for a keyframe - asking again");
  sink_->send_msg(proto::NeedKeyframe{});
}

void VideoQueue::push(uint32_t width, uint32_t height, bool key, std::vector<uint8_t> data) {
  VideoStats& st = sink_->stats();
  if (!key && waiting_.load()) {
    st.video_dropped.fetch_add(1);
    ask_again();
    return;
  }
  waiting_ = false;
  st.video_keyframe_wait = false;
  st.video_received.fetch_add(1);
  bool emptied = false;
  {
    std::lock_guard lk(items_mu_);
    auto now = clock_->now();
    items_.push_back(VideoItem{std::move(data), now, width, height, generation_.load(), key});
    const VideoItem& oldest = items_.front();
    if (items_.size() >= kTrimLength || (!oldest.key && now - oldest.arrival > kTrimAge)) {
      uint32_t g = generation_.load();
      auto newest_key = std::find_if(items_.rbegin(), items_.rend(),
                                     [&](const VideoItem& it) { return it.key && it.generation == g; });
      if (newest_key == items_.rend()) {
        st.video_dropped.fetch_add(uint32_t(items_.size()));
        items_.clear();
        emptied = true;
      } else {
        // With 9 items and the newest keyframe at index 6, rend() - newest_key is 7, so v is 6 and
        // six items go. A keyframe already in front gives 0, and the list may then grow past
        // kTrimLength.
        size_t v = size_t(items_.rend() - newest_key) - 1;
        if (v > 0) {
          items_.erase(items_.begin(), items_.begin() + ptrdiff_t(v));
          st.video_dropped.fetch_add(uint32_t(v));
        }
      }
    }
    atomic_max(st.video_queue_max, uint32_t(std::min<size_t>(items_.size(), UINT32_MAX)));
    st.video_queue_len = items_.size();
  }
  if (emptied) request_keyframe();
  else wake();
}

std::optional<VideoItem> VideoQueue::take() {
  VideoStats& st = sink_->stats();
  std::lock_guard lk(items_mu_);
  uint32_t g = generation_.load();
  size_t first_current = items_.size();
  for (size_t k = 0; k < items_.size(); ++k)
    if (items_[k].generation == g) {
      first_current = k;
      break;
    }
  // Without a current keyframe the cut stays at the first current item; with no current item it
  // takes the whole list.
  size_t cut = first_current;
  for (size_t k = items_.size(); k-- > first_current;)
    if (items_[k].key && items_[k].generation == g) {
      cut = k;
      break;
    }
  if (cut > 0) {
    items_.erase(items_.begin(), items_.begin() + ptrdiff_t(cut));
    st.video_dropped.fetch_add(uint32_t(cut));
  }
  if (items_.empty()) {
    st.video_queue_len = 0;
    return std::nullopt;
  }
  VideoItem item = std::move(items_.front());
  items_.pop_front();
  st.video_queue_len = items_.size();
  return item;
}

}  // namespace videoq
