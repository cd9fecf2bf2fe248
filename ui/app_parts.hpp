// The small pieces the main window's records share: a slot a worker fills and
// the update takes, a busy flag, and the base of a subsystem's own window state.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "base/clock.hpp"

namespace app_core {

using Instant = base::Clock::time_point;

// A lock around one optional value that a worker fills and the update takes.
template <class T>
class Slot {
 public:
  void put(T v) {
    std::lock_guard lk(mu_);
    v_ = std::move(v);
  }
  std::optional<T> take() {
    std::lock_guard lk(mu_);
    return std::exchange(v_, std::nullopt);
  }
  bool has_value() const {
    std::lock_guard lk(mu_);
    return v_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> v_;
};
using BusyFlag = std::atomic<bool>;

// State a subsystem keeps in the App (the session window's, the meeting screen's).
struct AppExtension {
  virtual ~AppExtension() = default;
};

}  // namespace app_core
