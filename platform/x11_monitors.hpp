// Monitors of the X screen as XRandR 1.5 lists them (server order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/x11_display.hpp"

namespace platform::x11 {

struct Monitor {
  std::string name;  // empty when the server gives no name
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool primary = false;
};

// The active monitors; an error when RandR 1.5 is missing or the query fails.
Result<std::vector<Monitor>> list_monitors(Connection& c);

// Adds or replaces a monitor without outputs (a region of the screen), as `xrandr --setmonitor` does.
Status set_monitor(Connection& c, const Monitor& m);
Status delete_monitor(Connection& c, const std::string& name);

// Asks for the events that tell about screen and monitor changes on `c`.
void watch_screen_changes(Connection& c);
// True when one of the events of `watch_screen_changes` (pending now) says the layout changed;
// other events stay queued.
bool take_screen_change(Connection& c);

}  // namespace platform::x11
