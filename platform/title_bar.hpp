// Title-bar colours of the program's windows. X11 has a dark/light hint only
// (_GTK_THEME_VARIANT); caption, text and border colours have no counterpart.
#pragma once

#include <cstdint>

namespace window {

// Sets the hint on every visible top-level window whose _NET_WM_PID is ours;
// returns how many windows were given it (0 without a display).
int apply_title_bar_colors(bool dark);

}  // namespace window
