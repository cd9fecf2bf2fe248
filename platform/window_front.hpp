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

}  // namespace platform
