/*
 * Thins out pointer echoes: the first move, or one at least an interval after the last echo,
 * passes at once, while quicker ones only overwrite a pending target. The thread applies that
 * target once the moves pause. Both sides share the state under its mutex.
 */
#include "host/pointer_echo.hpp"

#include <cstdlib>

namespace cursorshow {

bool note_move(PointerEcho& e, int32_t x, int32_t y, base::Clock::time_point now) {
  std::lock_guard lk(e.mu);
  if (e.last_echo && now - *e.last_echo < e.interval) {
    e.target = {x, y};
    e.scheduled = now;
    e.cv.notify_one();
    return false;
  }
  e.last_echo = now;
  e.scheduled.reset();
  return true;
}

Step next_step(PointerEcho& e, base::Clock::time_point now) {
  if (e.stop) return Stop{};
  if (!e.scheduled) return Idle{};
  // Counted from the newest held-back move, so another one postpones it: with 16 ms, moves 5 and
  // 12 ms after an echo give 21, then 28.
  auto deadline = *e.scheduled + e.interval;
  if (now < deadline) return WaitUntil{deadline};
  e.scheduled.reset();
  e.last_echo = now;
  return Echo{e.target};
}

void apply_echo(const PointerAccess& p, std::pair<int32_t, int32_t> target) {
  auto at = p.get ? p.get() : std::nullopt;
  if (!at) return;
  if (std::abs(at->first - target.first) < 2 && std::abs(at->second - target.second) < 2 && p.set)
    p.set(target.first, target.second);
}

void echo_thread(PointerEcho& e, const PointerAccess& p, base::Clock& clock) {
  std::unique_lock lk(e.mu);
  for (;;) {
    Step s = next_step(e, clock.now());
    if (std::holds_alternative<Stop>(s)) return;
    if (std::holds_alternative<Idle>(s)) {
      e.cv.wait(lk);
    } else if (auto* w = std::get_if<WaitUntil>(&s)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(w->deadline - clock.now());
      e.cv.wait_for(lk, left);
    } else {
      auto target = std::get<Echo>(s).target;
      // Unlocked so that note_move is not blocked while the pointer is read and set.
      lk.unlock();
      apply_echo(p, target);
      lk.lock();
    }
  }
}

}  // namespace cursorshow
