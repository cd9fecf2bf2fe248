/*
 * Reads and writes the XKB mouse keys controls in the units of MouseKeysSettings, and counts
 * pointer buttons and mice. Each call opens its own Conn and closes it on return; a failed open
 * leaves a null display and ends as nullopt, false or counts of -1. The setter first fetches the
 * server's controls and then changes them in place, so what it does not touch keeps its value.
 */
#include "platform/x11_mousekeys.hpp"

#include "platform/x11_link.hpp"
#include "platform/x11_local_input.hpp"

#include <X11/XKBlib.h>
#include <algorithm>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>


namespace platform {
namespace {

struct Conn {
  Display* d = nullptr;
  explicit Conn(const std::string& name) {
    auto r = x11link::open(name);
    if (r) d = *r;
  }
  ~Conn() { x11link::close(d); }
};

}  // namespace

std::optional<MouseKeysSettings> x11_get_mouse_keys(const std::string& display) {
  Conn c(display);
  if (!c.d) return std::nullopt;
  XkbDescPtr desc = XkbGetKeyboard(c.d, XkbControlsMask, XkbUseCoreKbd);
  if (!desc) return std::nullopt;
  std::optional<MouseKeysSettings> out;
  if (XkbGetControls(c.d, XkbAllControlsMask, desc) == Success && desc->ctrls) {
    const XkbControlsRec& k = *desc->ctrls;
    MouseKeysSettings s;
    s.flags = 2u | ((k.enabled_ctrls & XkbMouseKeysMask) ? 1u : 0u);
    s.max_speed = k.mk_max_speed;
    // XKB counts the time to full speed in repeats, mk_interval milliseconds apart: 30 repeats at
    // 10 ms give 300 ms.
    s.time_to_max = static_cast<uint32_t>(k.mk_time_to_max) * k.mk_interval;
    s.ctrl_speed = 0;
    out = s;
  }
  XkbFreeKeyboard(desc, 0, True);
  return out;
}

bool x11_set_mouse_keys(const MouseKeysSettings& s, const std::string& display) {
  Conn c(display);
  if (!c.d) return false;
  XkbDescPtr desc = XkbGetKeyboard(c.d, XkbControlsMask, XkbUseCoreKbd);
  if (!desc) return false;
  bool ok = false;
  if (XkbGetControls(c.d, XkbAllControlsMask, desc) == Success && desc->ctrls) {
    XkbControlsRec& k = *desc->ctrls;
    // 0 keeps the server's present speed. The cap comes before the cast, which would turn 65536
    // into 0.
    if (s.max_speed > 0) k.mk_max_speed = static_cast<unsigned short>(std::min<uint32_t>(s.max_speed, 0x7fff));
    // The interval is the divisor below, so it must not be 0.
    if (k.mk_interval == 0) k.mk_interval = 10;
    if (s.time_to_max > 0) {
      // Back from milliseconds to repeats, rounded down: 305 ms at 10 ms gives 30, which reads
      // back as 300.
      k.mk_time_to_max = static_cast<unsigned short>(std::min<uint32_t>(s.time_to_max / k.mk_interval, 0x7fff));
    }
    if (s.flags & 1u) {
      k.enabled_ctrls |= XkbMouseKeysMask | XkbMouseKeysAccelMask;
    } else {
      // Switching off leaves the acceleration bit as it was.
      k.enabled_ctrls &= ~static_cast<unsigned>(XkbMouseKeysMask);
    }
    // enabled_ctrls is sent only with XkbControlsEnabledMask; the acceleration mask covers the
    // speed and time fields.
    ok = XkbSetControls(c.d, XkbMouseKeysMask | XkbMouseKeysAccelMask | XkbControlsEnabledMask, desc);
    XSync(c.d, False);
  }
  XkbFreeKeyboard(desc, 0, True);
  return ok;
}

PointerDevices x11_pointer_devices(const std::string& display) {
  PointerDevices out;
  Conn c(display);
  if (!c.d) return out;
  unsigned char map[256];
  // Only the returned count matters here; the mapping itself is not used.
  out.buttons = XGetPointerMapping(c.d, map, sizeof map);
  int opcode = 0, ev = 0, err = 0, major = 2, minor = 0;
  if (!XQueryExtension(c.d, "XInputExtension", &opcode, &ev, &err) || XIQueryVersion(c.d, &major, &minor) != Success) {
    // The button count is already set; real_mice stays -1 for unknown.
    return out;
  }
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(c.d, XIAllDevices, &n);
  int mice = 0;
  for (int i = 0; i < n; ++i) {
    // Masters are left out because they only merge their slaves. Any other slave pointer counts, a
    // touchpad too.
    if (info[i].use == XISlavePointer && !(info[i].name && is_xtest_device_name(info[i].name))) ++mice;
  }
  if (info) XIFreeDeviceInfo(info);
  out.real_mice = mice;
  return out;
}

}  // namespace platform
