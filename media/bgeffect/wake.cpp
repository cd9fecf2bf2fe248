/*
 * The counter is raised under the mutex a waiter holds while comparing, so a raise cannot slip in
 * between its check and its sleep.
 */
#include "media/bgeffect/wake.hpp"

namespace bgeffect {

void WakeCounter::raise_one() {
  {
    std::lock_guard lk(mu_);
    n_.fetch_add(1);
  }
  cv_.notify_one();
}

void WakeCounter::raise_all() {
  {
    std::lock_guard lk(mu_);
    n_.fetch_add(1);
  }
  cv_.notify_all();
}

bool WakeCounter::wait(uint32_t seen, std::chrono::nanoseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return n_.load() != seen; });
}

}  // namespace bgeffect
