#include "viewer/session/viewer_watch.hpp"

#include <algorithm>
#include <tuple>

#include "app/logs.hpp"
#include "base/thread.hpp"

namespace viewer {

namespace {

// The picture the viewer shows, JPEG or video: both count in one sequence, so the
// newer of the two is the one on screen. A video stream never touches the JPEG slot.
std::pair<bool, uint64_t> shown_picture(app_core::HostState& shared) {
  bool present = false;
  uint64_t seq = 0;
  shared.picture.with([&](const std::optional<app_core::Picture>& p) {
    present = p.has_value();
    seq = p ? p->seq : 0;
  });
  shared.video_picture.with([&](const app_core::VideoPicture& v) {
    if (!v.picture) return;
    present = true;
    seq = std::max(seq, v.seq);
  });
  return {present, seq};
}

}  // namespace

void watch_once(app_core::HostState& shared, WatchTask& task, bool keyframe_wait, uint64_t now_ms) {
  auto [present, seq] = shown_picture(shared);
  TickResult r = shared.picture_watch.with([&](app_core::PictureWatch& w) {
    TickResult out = watch_tick(w, task, present, seq, keyframe_wait, now_ms);
    shared.picture_state.store(w.state);
    return out;
  });
  for (const auto& line : r.log_lines) main::capture_log(line);
  if (r.request == WatchRequest::Keyframe) {
    shared.send_msg(proto::NeedKeyframe{});
  } else if (r.request == WatchRequest::Refresh) {
    shared.send_msg(proto::Refresh{});
    shared.send_msg(proto::NeedKeyframe{});
  }
}

PictureWatchTask::PictureWatchTask(std::shared_ptr<app_core::HostState> shared, std::shared_ptr<base::Clock> clock,
                                   std::function<bool()> keyframe_wait, std::chrono::milliseconds period) {
  thread_ = base::spawn_named("picture-watch", [shared = std::move(shared), clock = std::move(clock),
                                                kw = std::move(keyframe_wait), period,
                                                wake = wake_](std::stop_token st) {
    WatchTask task;
    // The picture seen last starts as the one shown now.
    std::tie(task.had_picture, task.picture_seq) = shown_picture(*shared);
    while (!st.stop_requested()) {
      bool wait = shared->keyframe_wait.load() != 0 || (kw && kw());
      watch_once(*shared, task, wait, uint64_t(base::to_ms(clock->now())));
      std::unique_lock lk(wake->mu);
      wake->cv.wait_for(lk, st, period, [] { return false; });
    }
  });
}

void PictureWatchTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

PictureWatchTask::~PictureWatchTask() { stop(); }

std::unique_ptr<PictureWatchTask> watch_picture(std::shared_ptr<app_core::HostState> shared,
                                                std::shared_ptr<base::Clock> clock,
                                                std::function<bool()> keyframe_wait, std::chrono::milliseconds period) {
  return std::make_unique<PictureWatchTask>(std::move(shared), std::move(clock), std::move(keyframe_wait), period);
}

}  // namespace viewer
