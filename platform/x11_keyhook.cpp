/*
 * Watches raw key events on a thread of its own, asks a callback whether to take each key and,
 * while the keyboard is grabbed, sends the untaken keys on to the window. The raw event comes
 * first and leaves its verdict in a queue; the core event that the grab delivers then finds that
 * verdict and is dropped or forwarded. Each round sets the grab, drains the events, runs the
 * pointer callback and sleeps. The loop's state lives on the thread's stack and the callbacks run
 * there too, so it needs no lock.
 */
#include "platform/x11_keyhook.hpp"

#include <time.h>

#include <deque>
#include <set>
#include <unordered_map>

#include "base/thread.hpp"
#include "platform/vk_keysyms.hpp"
#include "platform/x11_link.hpp"
#include "platform/x11_local_input.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace platform {
namespace {

// Inverts vk_to_keysym once, on first use. emplace keeps the first entry, so when several keys
// share a keysym the lowest non-extended vk wins. The assignments after the loop overwrite, so the
// modifiers get their sided codes whatever the loop found.
const std::unordered_map<uint32_t, std::pair<uint16_t, bool>>& reverse_table() {
  static const auto table = [] {
    std::unordered_map<uint32_t, std::pair<uint16_t, bool>> t;
    for (int ext = 0; ext < 2; ++ext)
      for (uint16_t vk = 1; vk < 255; ++vk)
        if (auto ks = vk_to_keysym(vk, ext != 0)) t.emplace(*ks, std::pair{vk, ext != 0});
    // The left and right modifiers as a low-level hook tells them apart.
    t[XK_Shift_L] = {160, false};
    t[XK_Shift_R] = {161, false};
    t[XK_Control_L] = {162, false};
    t[XK_Control_R] = {163, true};
    t[XK_Alt_L] = {164, false};
    t[XK_Alt_R] = {165, true};
    t[XK_ISO_Level3_Shift] = {165, true};
    t[XK_Super_L] = {91, true};
    t[XK_Super_R] = {92, true};
    return t;
  }();
  return table;
}

void sleep_2ms() {
  timespec ts{0, 2'000'000};
  // An interrupted sleep writes the time left into ts, so the retry sleeps only the rest.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

}  // namespace

std::optional<std::pair<uint16_t, bool>> keysym_vk(uint32_t keysym) {
  const auto& t = reverse_table();
  if (auto it = t.find(keysym); it != t.end()) return it->second;
  return std::nullopt;
}

namespace {

// The raw event's verdict for the core event the grab delivers after it.
struct Pending {
  unsigned keycode = 0;
  bool press = false;
  bool pass_on = true;
};

// Kept per keycode for core events that find no match in pending. The next press overwrites an
// entry; a release leaves it in place.
struct LastPress {
  std::optional<std::pair<uint16_t, bool>> vk;
  bool injected = false;
  bool pass_on = true;
};

struct HookLoop {
  Display* d = nullptr;
  Window w = 0, root = 0;
  int xi_opcode = 0;
  bool xtest_is_physical = false;
  const KeyHookCalls* calls = nullptr;
  bool grabbed = false;
  std::set<int> xtest_devices;
  std::deque<Pending> pending;
  std::unordered_map<unsigned, LastPress> last_press;

  void scan_devices() { xtest_devices = xtest_device_ids(d); }

  bool select_raw_keys() {
    int ev = 0, err = 0;
    if (!XQueryExtension(d, "XInputExtension", &xi_opcode, &ev, &err)) return false;
    // 2.1 and later deliver raw events to every client that asks, grab or not.
    int major = 2, minor = 2;
    if (XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) return false;
    unsigned char keys[XIMaskLen(XI_LASTEVENT)] = {};
    unsigned char hier[XIMaskLen(XI_LASTEVENT)] = {};
    // The server accepts hierarchy changes only for XIAllDevices, so they need a mask of their own
    // beside the raw keys of the masters.
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof(keys), keys}, {XIAllDevices, sizeof(hier), hier}};
    XISetMask(keys, XI_RawKeyPress);
    XISetMask(keys, XI_RawKeyRelease);
    XISetMask(hier, XI_HierarchyChanged);
    XISelectEvents(d, root, masks, 2);
    // Scanned after the selection, so a device added in between still brings a hierarchy event and
    // a new scan.
    scan_devices();
    XSync(d, False);
    return true;
  }

  // True when the hook takes the key. A keysym without a vk, or a missing callback, counts as not
  // taken, so the key passes on.
  bool ask(const std::optional<std::pair<uint16_t, bool>>& vk, bool press, bool injected) {
    return vk && calls->key && calls->key(vk->first, vk->second, press, injected);
  }

  void raw_key(const XIRawEvent& raw, bool press) {
    unsigned keycode = unsigned(raw.detail);
    // sourceid is the slave device that made the key; deviceid would name the master, which typed
    // and XTest keys share.
    bool injected = !xtest_is_physical && xtest_devices.contains(raw.sourceid);
    // Group 0, level 0: the vk follows the key itself, not the modifiers. With Shift held, the A
    // key still gives XK_a.
    auto vk = keysym_vk(uint32_t(XkbKeycodeToKeysym(d, KeyCode(keycode), 0, 0)));
    bool pass_on = !ask(vk, press, injected);
    // Recorded before the grab check, so a repeat that arrives after a grab has begun still finds
    // the verdict of its press.
    if (press) last_press[keycode] = LastPress{vk, injected, pass_on};
    if (!grabbed) return;  // the key goes its own way; no core event comes here
    pending.push_back(Pending{keycode, press, pass_on});
    // Entries whose core event does not come would pile up; past 64 the oldest goes.
    if (pending.size() > 64) pending.pop_front();
  }

  // A key the grab took from the window: passed on when the hook did not take it.
  void core_key(XEvent& e) {
    unsigned keycode = e.xkey.keycode;
    bool press = e.type == KeyPress;
    std::optional<bool> pass_on;
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->keycode == keycode && it->press == press) {
        pass_on = it->pass_on;
        // Drops the match and everything older, since events come in order and earlier verdicts
        // have missed their core event. With A down and B down waiting, a core B down removes
        // both.
        pending.erase(pending.begin(), it + 1);
        break;
      }
    }
    if (!pass_on) {
      // No raw event before it: the server's auto-repeat of a held key goes where its press went.
      auto lp = last_press.find(keycode);
      // Only a repeat of a taken key is asked about again, and the answer holds for this repeat
      // alone. A release without a verdict is passed on, so the window does not keep the key down.
      if (press && lp != last_press.end() && !lp->second.pass_on)
        pass_on = !ask(lp->second.vk, true, lp->second.injected);
      else
        pass_on = true;
    }
    if (!*pass_on) return;
    // Only the window field changes; keycode, state and time stay. A sent event makes no raw
    // event, so it does not come back to raw_key.
    e.xkey.window = w;
    XSendEvent(d, w, True, press ? KeyPressMask : KeyReleaseMask, &e);
    XFlush(d);
  }

  void grab(bool want) {
    if (want && !grabbed) {
      // The grab fails while another client holds one or the window is not viewable. grabbed then
      // stays false and the next round tries again.
      grabbed = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    } else if (!want && grabbed) {
      XUngrabKeyboard(d, CurrentTime);
      XFlush(d);
      grabbed = false;
      // These verdicts belong to the grab that just ended; a later grab must not match its core
      // events against them.
      pending.clear();
    }
  }

  void drain() {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == KeyPress || e.type == KeyRelease) {
        core_key(e);
        continue;
      }
      // XGetEventData is tested last, so data is claimed only for XInput events and each claim
      // reaches XFreeEventData below.
      if (e.type != GenericEvent || e.xcookie.extension != xi_opcode || !XGetEventData(d, &e.xcookie)) continue;
      int type = e.xcookie.evtype;
      if (type == XI_HierarchyChanged) scan_devices();
      else if (type == XI_RawKeyPress || type == XI_RawKeyRelease)
        raw_key(*static_cast<XIRawEvent*>(e.xcookie.data), type == XI_RawKeyPress);
      XFreeEventData(d, &e.xcookie);
    }
  }
};

}  // namespace

X11KeyHook::X11KeyHook(uint64_t window, bool xtest_is_physical, KeyHookCalls calls) {
  thread_ = base::spawn_named("keyboard-hook", [window, xtest_is_physical,
                                                calls = std::move(calls)](std::stop_token st) {
    auto opened = x11link::open("");
    if (!opened) return;
    HookLoop h;
    h.d = *opened;
    h.w = Window(window);
    h.root = DefaultRootWindow(h.d);
    h.xtest_is_physical = xtest_is_physical;
    // Points into the lambda's own capture, which lives as long as the loop runs.
    h.calls = &calls;
    // Without raw key events the hook cannot be installed: the thread ends.
    if (!h.select_raw_keys()) {
      x11link::close(h.d);
      return;
    }
    Bool detectable = False;
    // A held key then repeats as presses alone, with one release at its real end, not as release
    // and press pairs.
    XkbSetDetectableAutoRepeat(h.d, True, &detectable);
    Display* d = h.d;
    auto cursor = [&]() -> std::optional<std::pair<int32_t, int32_t>> {
      Window r, c;
      int rx, ry, wx, wy;
      unsigned m;
      // False when the pointer is on another screen; the callback then gets no position.
      if (!XQueryPointer(d, h.root, &r, &c, &rx, &ry, &wx, &wy, &m)) return std::nullopt;
      return std::pair{int32_t(rx), int32_t(ry)};
    };
    auto warp = [&](int32_t x, int32_t y) {
      XWarpPointer(d, None, h.root, 0, 0, 0, 0, x, y);
      XFlush(d);
    };
    // A server gone: the hook ends (the session's window went with it).
    while (!st.stop_requested() && !x11link::broken(d)) {
      h.grab(calls.capture && calls.capture());
      h.drain();
      if (calls.round) calls.round(cursor, warp);
      sleep_2ms();
    }
    h.grab(false);
    x11link::close(d);
  });
}

// The loop sees the stop after its current round, so the join waits for a running callback. A
// callback must not destroy the hook, since the thread would then join itself.
X11KeyHook::~X11KeyHook() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace platform
