#include "platform/x11_keyhook.hpp"

#include <time.h>

#include <unordered_map>

#include "base/thread.hpp"
#include "platform/vk_keysyms.hpp"
#include "platform/x11_link.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform {
namespace {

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
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
  }
}

}  // namespace

std::optional<std::pair<uint16_t, bool>> keysym_vk(uint32_t keysym) {
  const auto& t = reverse_table();
  if (auto it = t.find(keysym); it != t.end()) return it->second;
  return std::nullopt;
}

X11KeyHook::X11KeyHook(uint64_t window, bool /*xtest_is_physical*/, KeyHookCalls calls) {
  thread_ = base::spawn_named("keyboard-hook", [window, calls = std::move(calls)](std::stop_token st) {
    auto opened = x11link::open("");
    if (!opened) return;
    Display* d = *opened;
    Window w = Window(window);
    Window root = DefaultRootWindow(d);
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(d, True, &detectable);
    bool grabbed = false;
    auto cursor = [&]() -> std::optional<std::pair<int32_t, int32_t>> {
      Window r, c;
      int rx, ry, wx, wy;
      unsigned m;
      if (!XQueryPointer(d, root, &r, &c, &rx, &ry, &wx, &wy, &m)) return std::nullopt;
      return std::pair{int32_t(rx), int32_t(ry)};
    };
    auto warp = [&](int32_t x, int32_t y) {
      XWarpPointer(d, None, root, 0, 0, 0, 0, x, y);
      XFlush(d);
    };
    // A server gone: the hook ends (the session's window went with it).
    while (!st.stop_requested() && !x11link::broken(d)) {
      bool want = calls.capture && calls.capture();
      if (want && !grabbed) {
        grabbed = XGrabKeyboard(d, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
      } else if (!want && grabbed) {
        XUngrabKeyboard(d, CurrentTime);
        XFlush(d);
        grabbed = false;
      }
      while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != KeyPress && e.type != KeyRelease) continue;
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        auto vk = keysym_vk(uint32_t(sym));
        bool taken = vk && calls.key && calls.key(vk->first, vk->second, e.type == KeyPress);
        if (!taken) {
          // Not ours: the window gets it as if nothing had grabbed the keyboard.
          e.xkey.window = w;
          XSendEvent(d, w, True, e.type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
          XFlush(d);
        }
      }
      if (calls.round) calls.round(cursor, warp);
      sleep_2ms();
    }
    if (grabbed) XUngrabKeyboard(d, CurrentTime);
    x11link::close(d);
  });
}

X11KeyHook::~X11KeyHook() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace platform
