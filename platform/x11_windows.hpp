// Top-level windows of the X display: listing, properties and window pictures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/x11_display.hpp"

namespace platform::x11 {

struct WindowInfo {
  uint64_t id = 0;
  std::string title;      // _NET_WM_NAME, else WM_NAME; valid UTF-8
  uint32_t pid = 0;       // _NET_WM_PID; 0 when unknown
  bool viewable = false;  // mapped and all ancestors mapped
  bool iconic = false;    // minimised (WM_STATE Iconic or _NET_WM_STATE_HIDDEN)
  bool has_owner = false; // WM_TRANSIENT_FOR names another window
  bool tool = false;      // override-redirect, or a utility/toolbar/menu/dock type
  bool topmost = false;   // _NET_WM_STATE_ABOVE
  int32_t x = 0, y = 0;   // root coordinates of the top-left corner
  int32_t width = 0, height = 0;
};

// The client windows, top of the stacking order first: _NET_CLIENT_LIST_STACKING or
// _NET_CLIENT_LIST of a window manager, else the children of the root window.
std::vector<uint64_t> top_level_windows(Connection& c);

// None when the window does not exist (any more).
std::optional<WindowInfo> window_info(Connection& c, uint64_t id);

// Copies the top-left width x height pixels of the window's own picture (kept off screen through
// XComposite where available, so covered parts are right too) into BGRA rows of width x 4 bytes;
// pixels beyond the window come out black.
Status grab_window(Connection& c, uint64_t id, uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len);

// The executable's file name without extension; empty when it cannot be read.
std::string process_exe_name(uint32_t pid);

}  // namespace platform::x11
