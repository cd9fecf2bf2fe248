/*
 * Records the time between session frames, draws the session through a callback and asks for the
 * next frame, so the picture keeps moving without input.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "ui/session_frame.hpp"

namespace app_frame {

void count_session_frame(std::optional<base::Clock::time_point>& last, base::Clock::time_point now,
                         app_core::FrameStats& stats) {
  auto prev = std::exchange(last, now);
  if (!prev) return;
  int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(now - *prev).count();
  // A clock that steps back counts as 0; a negative value would turn huge as uint64_t.
  stats.add(uint64_t(std::max<int64_t>(us, 0)));
}

void session_window_frame(app_core::App& app, main::Frame& frame, const std::function<void()>& show) {
  if (app.shared) count_session_frame(app.session.last_frame, app.now(), app.shared->frame_stats);
  show();
  frame.request_repaint_after(std::chrono::milliseconds(16), app.now());
}

}  // namespace app_frame
