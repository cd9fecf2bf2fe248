/*
 * Forwards to the x11 display layer, passing an empty name on as null.
 */
#include "platform/x11_link.hpp"

#include "platform/x11_display.hpp"

namespace platform::x11link {

Result<Display*> open(const std::string& name) { return x11::open_watched(name.empty() ? nullptr : name.c_str()); }

void close(Display* d) { x11::close_watched(d); }

bool broken(Display* d) { return x11::watched_broken(d); }

}  // namespace platform::x11link
