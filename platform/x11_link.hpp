// A small X connection helper for the input, clipboard and mode layers: opens a
// display with thread support and an error handler that never ends the process.
#pragma once

#include <string>

#include "base/result.hpp"

typedef struct _XDisplay Display;

namespace platform::x11link {

// An empty name means $DISPLAY. The caller closes with XCloseDisplay (or close()).
Result<Display*> open(const std::string& name);
void close(Display* d);

// Counts X protocol errors seen since the start (all connections of the process).
unsigned long error_count();

}  // namespace platform::x11link
