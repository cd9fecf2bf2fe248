// The remote-desktop pointer echo: a trailing pointer set after a burst of
// remote moves. X11 has no remote-desktop session check, so the injection never
// switches it on here; the thread is complete for the platforms that do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.hpp"

namespace cursorshow {

struct PointerEcho {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Clock::time_point> last_echo, scheduled;
  std::pair<int32_t, int32_t> target{0, 0};
  std::chrono::milliseconds interval{16};
  bool stop = false;
};

// A move from the injection: true when it is to be echoed at once, false when coalesced.
bool note_move(PointerEcho& e, int32_t x, int32_t y, base::Clock::time_point now);

// What the thread does next, decided under the lock.
struct Idle {};
struct WaitUntil {
  base::Clock::time_point deadline;
};
struct Echo {
  std::pair<int32_t, int32_t> target;
};
struct Stop {};
using Step = std::variant<Idle, WaitUntil, Echo, Stop>;
Step next_step(PointerEcho& e, base::Clock::time_point now);  // call with the lock held

// The pointer the thread reads and sets.
struct PointerAccess {
  std::function<std::optional<std::pair<int32_t, int32_t>>()> get;
  std::function<void(int32_t, int32_t)> set;
};
// Sets the target only while the pointer still lies within one pixel of it.
void apply_echo(const PointerAccess& p, std::pair<int32_t, int32_t> target);
void echo_thread(PointerEcho& e, const PointerAccess& p, base::Clock& clock);

}  // namespace cursorshow
