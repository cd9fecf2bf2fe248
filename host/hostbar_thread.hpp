// The host bar's thread and the red frame's thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "host/hostbar.hpp"

namespace hostbar {

// Starts the "host-bar" thread; false when it could not.
bool start_bar_thread();

// One red frame, moved by its owner; the frame thread ends when the area is none
// or the owner lets go of the handle.
struct ShareFrame {
  std::mutex mu;
  std::condition_variable changed;  // wakes the frame's thread at once
  std::optional<Rect> area;
  void set_area(const Rect& r) {
    {
      std::lock_guard lk(mu);
      area = r;
    }
    changed.notify_all();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      area.reset();
    }
    changed.notify_all();
  }
};
std::shared_ptr<ShareFrame> spawn_share_frame(const Rect& area);

}  // namespace hostbar
