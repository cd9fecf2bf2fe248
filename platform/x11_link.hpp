// A small X connection helper for the input, clipboard and mode layers: opens a
// display with thread support and error handlers that never end the process; a
// server that goes away leaves the connection broken, which the layer's loop checks.
#pragma once

#include <string>

#include "base/result.hpp"

typedef struct _XDisplay Display;

namespace platform::x11link {

// An empty name means $DISPLAY. The caller closes with close().
Result<Display*> open(const std::string& name);
void close(Display* d);

// The X server went away (or the connection failed): nothing more works on it.
bool broken(Display* d);

}  // namespace platform::x11link
