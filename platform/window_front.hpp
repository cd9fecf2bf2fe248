// Bringing another process's window to the front, and the native handle of our own.
#pragma once

#include <cstdint>
#include <optional>

struct GLFWwindow;

namespace platform {

// The first top-level window of `pid` that is shown or minimised, has no owner
// and a title; `known` first when it still belongs to the pid.
std::optional<uint64_t> window_of_pid(uint32_t pid, uint64_t known = 0);
// Restores a minimised window and raises it with the focus: through the window
// manager when one announces _NET_ACTIVE_WINDOW, else directly.
bool bring_to_front(uint64_t window);

// The X11 window id of a GLFW window; 0 when it has none.
uint64_t native_window_id(GLFWwindow* window);
struct ScreenArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};
// The primary monitor as RandR names it (else the first one); none without monitors.
std::optional<ScreenArea> primary_monitor_area();

// True when the X server no longer has the GLFW window's window (another client
// destroyed it): every size it reports from then on is garbage.
bool native_window_gone(GLFWwindow* window);

}  // namespace platform
