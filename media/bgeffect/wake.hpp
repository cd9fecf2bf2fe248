// A 32-bit wake counter with its waiters: a waiter reads the value first, then
// waits for it to change, so a wake-up between the two is never lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace bgeffect {

class WakeCounter {
 public:
  uint32_t value() const { return n_.load(); }
  void raise_one();
  void raise_all();
  // False when the time ran out.
  bool wait(uint32_t seen, std::chrono::nanoseconds limit);

 private:
  std::atomic<uint32_t> n_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace bgeffect
