// The two diagnostic logs of the configuration folder. Never fail towards the caller.
#pragma once

#include <string_view>

namespace main {

// Appends the text and a line feed to capture.log.
void capture_log(std::string_view text);
// Prints the text and a line feed on standard output, then appends it to debug.log.
void debug_log(std::string_view text);

}  // namespace main
