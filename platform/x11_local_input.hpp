// Local input detection through XInput2 raw events on the root window. Events
// whose source device is an XTest device are injected (ours or another tool's)
// and never count as local input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

typedef struct _XDisplay Display;

namespace platform {

struct RawInputEvent {
  bool injected = false;  // came from an XTest device
  bool key = false;       // key press (else pointer motion or button)
};

// Whether a device of this name is one of the server's XTest devices.
bool is_xtest_device_name(std::string_view name);
// The ids of the server's XTest devices (XInput 2 must be there).
std::set<int> xtest_device_ids(Display* d);

// Runs its own thread with its own connection; the callback runs on it.
class X11LocalInput {
 public:
  static Result<std::unique_ptr<X11LocalInput>> start(std::function<void(const RawInputEvent&)> on_event,
                                                      const std::string& display = "");
  ~X11LocalInput();  // stops and joins the thread
  X11LocalInput(const X11LocalInput&) = delete;
  X11LocalInput& operator=(const X11LocalInput&) = delete;

  // True once the thread has selected the raw events (events after this are seen).
  bool ready() const;

 private:
  struct Impl;
  explicit X11LocalInput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
