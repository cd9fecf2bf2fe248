// The capture layer's connection to the display for queries (monitors, pointer, windows).
#pragma once

#include <memory>

#include "platform/x11_display.hpp"

namespace capture {

// One per thread (errors are recorded per connection), opened on first use and again after it
// broke; null when no display answers.
std::shared_ptr<platform::x11::Connection> x_connection();

}  // namespace capture
