#include "base/clock.hpp"

#include <thread>

namespace base {

Clock::time_point SystemClock::now() const {
  return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
}
std::chrono::system_clock::time_point SystemClock::wall_now() const { return std::chrono::system_clock::now(); }
void SystemClock::sleep_for(duration d) { std::this_thread::sleep_for(d); }

ManualClock::ManualClock(time_point start, std::chrono::system_clock::time_point wall_start)
    : mono_ns_(start.time_since_epoch().count()),
      wall_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(wall_start.time_since_epoch()).count()) {}

Clock::time_point ManualClock::now() const { return time_point(duration(mono_ns_.load())); }
std::chrono::system_clock::time_point ManualClock::wall_now() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
}
void ManualClock::advance(duration d) {
  mono_ns_ += d.count();
  wall_ns_ += d.count();
}

std::shared_ptr<Clock> system_clock() {
  static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace base
