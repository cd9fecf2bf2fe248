/*
 * Decides for a key event whether it stays on this PC or goes to the host, and turns pointer
 * movement into deltas while the pointer is locked. key_event handles right Ctrl first, then view
 * shortcuts, then forwarding, and records where a press went so that its release follows. The
 * lists have their own mutexes and the flags are atomic, so different threads can use one
 * KeyboardState; lock_active is plain and belongs to the thread running pointer_round.
 */
#include "viewer/kbhook.hpp"

#include <algorithm>

namespace kbhook {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kRightCtrl = 163;

bool contains(const std::vector<uint16_t>& v, uint16_t k) { return std::find(v.begin(), v.end(), k) != v.end(); }
// Fills the gap with the last element, so the order of the list is not kept.
bool take(std::vector<uint16_t>& v, uint16_t k) {
  auto it = std::find(v.begin(), v.end(), k);
  if (it == v.end()) return false;
  *it = v.back();
  v.pop_back();
  return true;
}

// Right Alt has its own bit: Ctrl with right Alt gives 1 + 4 = 5, not the 3 that key_event
// requires for a shortcut.
uint8_t modifier_bit(uint16_t vk) {
  switch (vk) {
    case 16: case 160: case 161: return 8;
    case 17: case 162: return 1;
    case 18: case 164: return 2;
    case 165: return 4;
    case 91: case 92: return 16;
    default: return 0;
  }
}

std::optional<uint8_t> view_shortcut(const KeyboardState& s, uint16_t vk) {
  switch (vk) {
    case 49: case 97: return 1;
    case 50: case 98: return 2;
    case 51: case 99: return 3;
    default: break;
  }
  if (!s.pan_keys.load()) return std::nullopt;
  switch (vk) {
    case 37: return 4;
    case 39: return 5;
    case 38: return 6;
    case 40: return 7;
    default: return std::nullopt;
  }
}

}  // namespace

KeyboardState& state() {
  static KeyboardState s;
  return s;
}

void set_capture(KeyboardState& s, bool on) {
  // The exchange lets just one of several concurrent callers see the change to off, so the cleanup
  // and its message happen once.
  bool was = s.capture.exchange(on);
  if (on || !was) return;
  {
    std::lock_guard lk(s.lists_mu);
    s.forwarded.clear();
    s.local.clear();
  }
  {
    std::lock_guard lk(s.swallowed_mu);
    s.swallowed.clear();
  }
  s.modifiers.store(0);
  if (s.shared) s.shared->send_msg(proto::Special{6});
}

void on_right_ctrl(KeyboardState& s) {
  if (!s.shared || !s.shared->loop_running.load()) return;
  set_capture(s, false);
  auto now = s.clock->now();
  uint8_t request = 1;
  {
    std::lock_guard lk(s.presses_mu);
    auto& p = s.right_ctrl_presses;
    while (!p.empty() && now - p.front() >= 1500ms) p.pop_front();
    p.push_back(now);
    // Presses at 0, 600 and 1400 ms make three and raise the request to 2; with the third at 1500
    // ms the first has already expired. Clearing starts the count afresh.
    if (p.size() >= 3) {
      p.clear();
      request = 2;
    }
  }
  s.shared->right_ctrl.store(request);
}

Verdict key_event(KeyboardState& s, uint16_t vk, bool extended, bool down, bool injected) {
  // Counted with capture off too, as the first press of a series already releases the capture.
  if (vk == kRightCtrl && down && !injected && !s.capture.load()) {
    on_right_ctrl(s);
    return Verdict::PassOn;
  }
  if (!s.capture.load() || injected) return Verdict::PassOn;
  if (vk == kRightCtrl) {
    if (down) on_right_ctrl(s);
    return Verdict::Swallow;
  }
  // The shortcut test below uses the modifiers held before this event.
  uint8_t before = s.modifiers.load();
  if (uint8_t bit = modifier_bit(vk)) s.modifiers.store(down ? uint8_t(before | bit) : uint8_t(before & ~bit));
  {
    std::lock_guard lk(s.swallowed_mu);
    if (down) {
      // A repeat of a swallowed key queues no second command.
      if (contains(s.swallowed, vk)) return Verdict::Swallow;
      if (before == 3 && s.view_keys.load()) {
        if (auto cmd = view_shortcut(s, vk)) {
          s.swallowed.push_back(vk);
          std::lock_guard vl(s.view_mu);
          s.view_commands.push_back(*cmd);
          return Verdict::Swallow;
        }
      }
    } else if (take(s.swallowed, vk)) {
      return Verdict::Swallow;
    }
  }
  // A held key keeps its route even if local_keys changes meanwhile. A release without a recorded
  // press is forwarded.
  bool forward = true;
  {
    std::lock_guard lk(s.lists_mu);
    if (down) {
      if (!contains(s.forwarded, vk)) {
        if (s.local_keys.load() || contains(s.local, vk)) {
          if (!contains(s.local, vk)) s.local.push_back(vk);
          forward = false;
        } else {
          s.forwarded.push_back(vk);
        }
      }
    } else if (!take(s.forwarded, vk) && take(s.local, vk)) {
      forward = false;
    }
  }
  if (!forward) return Verdict::PassOn;
  if (s.shared) s.shared->send_msg(proto::KeyVk{vk, extended, down});
  return Verdict::Swallow;
}

std::vector<uint8_t> take_view_commands(KeyboardState& s) {
  std::lock_guard lk(s.view_mu);
  return std::exchange(s.view_commands, {});
}

void pointer_round(KeyboardState& s, const std::function<std::optional<std::pair<int32_t, int32_t>>()>& cursor,
                   const std::function<void(int32_t, int32_t)>& warp) {
  if (!s.capture.load() || !s.pointer_lock.load()) {
    s.lock_active = false;
    return;
  }
  int32_t x = s.lock_x.load(), y = s.lock_y.load();
  if (s.lock_active) {
    auto at = cursor();
    if (at && (at->first != x || at->second != y)) {
      if (s.shared) s.shared->send_msg(proto::MouseDelta{at->first - x, at->second - y});
      warp(x, y);
    }
  } else {
    // The first locked round only centres the pointer, so the jump there is not sent as movement.
    // Later, centre (400, 300) and pointer (407, 298) send (7, -2).
    warp(x, y);
  }
  s.lock_active = true;
}

}  // namespace kbhook
