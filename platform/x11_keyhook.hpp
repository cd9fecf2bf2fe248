// The keyboard hook's X11 layer: a thread with its own X connection that sees every
// key through XInput2 raw events on the root window (with the device it came from),
// grabs the keyboard on the session window only while capture is wanted, so that
// the keys it takes never reach the local desktop, and passes the keys it does not
// take back to the window; every ~2 ms it runs a round of the pointer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace platform {

struct KeyHookCalls {
  std::function<bool()> capture;  // the grab is wanted
  // One key as the hook sees it; true: taken (not passed on to the window).
  std::function<bool(uint16_t vk, bool extended, bool down, bool injected)> key;
  // Called each round with the pointer's position and a way to move it.
  std::function<void(const std::function<std::optional<std::pair<int32_t, int32_t>>()>& cursor,
                     const std::function<void(int32_t, int32_t)>& warp)>
      round;
};

class X11KeyHook {
 public:
  // `xtest_is_physical`: keys made by XTest count as typed, not injected (a test
  // display has no other keyboard).
  X11KeyHook(uint64_t window, bool xtest_is_physical, KeyHookCalls calls);
  ~X11KeyHook();
  X11KeyHook(const X11KeyHook&) = delete;
  X11KeyHook& operator=(const X11KeyHook&) = delete;

 private:
  std::jthread thread_;
};

// The Windows virtual key and extended flag of an X keysym, left and right modifiers apart.
std::optional<std::pair<uint16_t, bool>> keysym_vk(uint32_t keysym);

}  // namespace platform
