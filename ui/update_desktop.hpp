// The update window's desktop, with Xlib apart: its Status type would clash with the update code's.
#pragma once

#include <string>

namespace app_update {

// "Default" when this process reaches its X display, else empty.
std::string desktop_name();

}  // namespace app_update
