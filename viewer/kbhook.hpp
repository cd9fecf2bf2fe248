// The keyboard hook of the session window: while capture is on, every physical
// key goes to the host as KeyVk; right Ctrl releases the capture (three presses
// within 1.5 s ask to end the session); Ctrl+Alt+1/2/3 and the arrows stay local
// as view shortcuts. The pointer lock of game mode holds the pointer at a centre
// and sends each movement away from it as MouseDelta.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/host_state.hpp"
#include "base/clock.hpp"

namespace kbhook {

struct KeyboardState {
  std::atomic<bool> capture{false};
  std::atomic<bool> hook_started{false};
  std::shared_ptr<app_core::HostState> shared;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  std::atomic<bool> pointer_lock{false};
  std::atomic<int32_t> lock_x{0}, lock_y{0};
  std::atomic<uint8_t> modifiers{0};  // 1 Ctrl, 2 Alt, 4 right Alt, 8 Shift, 16 Windows
  std::atomic<bool> view_keys{false}, pan_keys{false}, local_keys{false};
  std::mutex lists_mu;
  std::vector<uint16_t> forwarded, local;
  std::mutex swallowed_mu;
  std::vector<uint16_t> swallowed;
  std::mutex view_mu;
  std::vector<uint8_t> view_commands;
  std::mutex presses_mu;
  std::deque<base::Clock::time_point> right_ctrl_presses;
  bool lock_active = false;  // the pointer-lock round's own state
};

// The process's state.
KeyboardState& state();

enum class Verdict : uint8_t { PassOn, Swallow };

// One key event as the hook sees it (`vk` a Windows virtual key).
Verdict key_event(KeyboardState& s, uint16_t vk, bool extended, bool down, bool injected);
// Switching off a capture that was on clears the key lists and sends Special 6.
void set_capture(KeyboardState& s, bool on);
inline void set_capture(bool on) { set_capture(state(), on); }
void on_right_ctrl(KeyboardState& s);
// The view commands the hook queued; the list is left empty.
std::vector<uint8_t> take_view_commands(KeyboardState& s);

// One round of the pointer lock with the pointer's position and a way to move it.
void pointer_round(KeyboardState& s, const std::function<std::optional<std::pair<int32_t, int32_t>>()>& cursor,
                   const std::function<void(int32_t, int32_t)>& warp);

}  // namespace kbhook
