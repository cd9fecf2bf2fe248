/*
 * Reads, adds and removes XRandR monitors on the caller's connection and tells whether the layout
 * changed. The calls that look for an X error clear the stored one first, so an error from an
 * earlier request is not taken for theirs. watch_screen_changes must have run on the connection
 * before take_screen_change can report a change, and the latter looks only at events already
 * there, without waiting.
 */
#include "platform/x11_monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib macro; ours is base::Status

namespace platform::x11 {

Result<std::vector<Monitor>> list_monitors(Connection& c) {
  if (!c.has_randr) return base::fail("XRandR 1.5 is not available");
  if (c.broken()) return base::fail("the X connection is broken");
  c.clear_error();
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(c.display(), c.root(), True, &n);
  // Its error comes before its reply, which it waited for: no second round trip (captures
  // ask for the layout ten times a second).
  if (auto e = c.take_received_error()) {
    if (info) XRRFreeMonitors(info);
    return base::fail("XRRGetMonitors: " + *e);
  }
  // A null list with a count of 0 is no failure: it gives an empty vector.
  if (!info && n != 0) return base::fail("XRRGetMonitors failed");
  std::vector<Monitor> out;
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = info[i];
    Monitor e;
    if (m.name != None) {
      if (char* s = XGetAtomName(c.display(), m.name)) {
        e.name = s;
        XFree(s);
      }
    }
    e.x = m.x;
    e.y = m.y;
    e.width = m.width > 0 ? uint32_t(m.width) : 0;
    e.height = m.height > 0 ? uint32_t(m.height) : 0;
    e.primary = m.primary != 0;
    out.push_back(std::move(e));
  }
  if (info) XRRFreeMonitors(info);
  return out;
}

base::Status set_monitor(Connection& c, const Monitor& m) {
  if (!c.has_randr) return base::fail("XRandR 1.5 is not available");
  if (m.name.empty()) return base::fail("a monitor needs a name");
  XRRMonitorInfo* info = XRRAllocateMonitor(c.display(), 0);
  if (!info) return base::fail("XRRAllocateMonitor failed");
  info->name = XInternAtom(c.display(), m.name.c_str(), False);
  info->primary = m.primary;
  info->automatic = False;
  info->x = m.x;
  info->y = m.y;
  info->width = int(m.width);
  info->height = int(m.height);
  // Physical size in millimetres at about 96 DPI; the server wants a value.
  info->mwidth = int(m.width * 254 / 960);
  // 254 / 960 is 25.4 mm per inch over 96 pixels, in integers: 1920 pixels give 508 mm, and 1080
  // give 285.
  info->mheight = int(m.height * 254 / 960);
  c.clear_error();
  XRRSetMonitor(c.display(), c.root(), info);
  XFree(info);
  // XRRSetMonitor has no reply to wait for, unlike XRRGetMonitors, so take_received_error would
  // not do here.
  if (auto e = c.take_error()) return base::fail("XRRSetMonitor: " + *e);
  return base::ok();
}

base::Status delete_monitor(Connection& c, const std::string& name) {
  if (!c.has_randr) return base::fail("XRandR 1.5 is not available");
  c.clear_error();
  // A name the server does not know becomes a new atom, and the delete then fails with an X error
  // that is returned below.
  XRRDeleteMonitor(c.display(), c.root(), XInternAtom(c.display(), name.c_str(), False));
  if (auto e = c.take_error()) return base::fail("XRRDeleteMonitor: " + *e);
  return base::ok();
}

void watch_screen_changes(Connection& c) {
  if (c.randr_event_base < 0 || c.broken()) return;
  XRRSelectInput(c.display(), c.root(),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                     RRResourceChangeNotifyMask);
}

bool take_screen_change(Connection& c) {
  if (c.randr_event_base < 0 || c.broken()) return false;
  Display* d = c.display();
  bool changed = false;
  XEvent ev;
  int base = c.randr_event_base;
  // RRNotify is one event type for the CRTC, output and resource changes; the screen change has
  // its own. Both count from the extension's event base, passed in through arg.
  auto is_randr = [](Display*, XEvent* e, XPointer arg) -> Bool {
    int b = *reinterpret_cast<int*>(arg);
    return e->type == b + RRScreenChangeNotify || e->type == b + RRNotify;
  };
  // Takes all matching events at once, so a burst of notifications from one change gives a single
  // true.
  while (XCheckIfEvent(d, &ev, is_randr, reinterpret_cast<XPointer>(&base))) {
    // Updates the screen size that Xlib caches; without it DisplayWidth and DisplayHeight would
    // keep the old values on this connection.
    XRRUpdateConfiguration(&ev);
    changed = true;
  }
  return changed;
}

}  // namespace platform::x11
