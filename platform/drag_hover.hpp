// Files carried over a window of this process by a drag of the desktop (XDnD), which
// the window toolkit reports only once they are dropped.
#pragma once

#include <cstdint>

namespace platform {

// Starts watching the drags over the toolkit's windows (once; later calls do nothing).
void watch_file_drags();
// Whether a drag that carries files is over `window` (a native window id) now.
bool files_over(uint64_t window);

}  // namespace platform
