// The host bar's thread and the red frame's thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "base/wake_fd.hpp"
#include "host/hostbar.hpp"

namespace hostbar {

// Starts the "host-bar" thread; false when it could not.
bool start_bar_thread();

// One red frame, moved by its owner; the frame thread ends when the area is none
// or the owner lets go of the handle (which closes it).
struct ShareFrame {
  std::mutex mu;
  base::WakeFd changed;  // wakes the frame's thread at once
  std::optional<Rect> area;
  void set_area(const Rect& r) {
    {
      std::lock_guard lk(mu);
      area = r;
    }
    changed.wake();
  }
  void close() {
    {
      std::lock_guard lk(mu);
      area.reset();
    }
    changed.wake();
  }
};
std::shared_ptr<ShareFrame> spawn_share_frame(const Rect& area);

}  // namespace hostbar
