// The host session's diagnostic lines: capture.log and debug.log, with a hook so
// tests can read what was logged.
#pragma once

#include <functional>
#include <string_view>

namespace hostside {

void log_capture(std::string_view line);
void log_debug(std::string_view line);

// Receives every line of both logs as well (nullptr removes it); for tests.
void set_log_hook(std::function<void(std::string_view)> hook);

}  // namespace hostside
