// Injectable clock: time-driven logic asks a Clock, tests drive a ManualClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace base {

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::steady_clock, duration>;
  virtual ~Clock() = default;
  // Monotonic time.
  virtual time_point now() const = 0;
  // Wall-clock time, for time stamps shown to people or stored.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Sleeps on the real clock; a manual clock advances itself instead.
  virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(duration d) override;
};

// A clock that moves only when told; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1000)),
                       std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  time_point now() const override;
  std::chrono::system_clock::time_point wall_now() const override;
  void sleep_for(duration d) override { advance(d); }
  void advance(duration d);

 private:
  std::atomic<int64_t> mono_ns_;
  std::atomic<int64_t> wall_ns_;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// Milliseconds of a clock's monotonic time, for records that store plain numbers.
inline int64_t to_ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace base
