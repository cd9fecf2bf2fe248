#include "platform/capture_exclusion.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib macro; ours is base::Status
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/x11_windows.hpp"

namespace platform::x11 {
namespace {

// More marks than this on one display are not followed (a stale list stays bounded).
constexpr size_t kMaxMarked = 64;

Atom list_atom(Connection& c) { return XInternAtom(c.display(), "_ONDARA_CAPTURE_EXCLUDED", False); }

std::vector<unsigned long> marked(Connection& c) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(c.display(), c.root(), list_atom(c), 0, long(kMaxMarked), False, XA_WINDOW, &actual, &format,
                         &n, &after, &data) == Success &&
      actual == XA_WINDOW && format == 32 && data) {
    auto* l = reinterpret_cast<unsigned long*>(data);
    out.assign(l, l + n);
  }
  if (data) XFree(data);
  return out;
}

// The window's root rectangle when it is viewable. Both requests wait for their reply,
// so their errors have arrived with it: no extra round trip (this runs for every grab).
std::optional<Rect> viewable_rect(Connection& c, unsigned long w) {
  XWindowAttributes a{};
  c.clear_error();
  if (!XGetWindowAttributes(c.display(), w, &a) || c.take_received_error()) return std::nullopt;
  if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return std::nullopt;
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(c.display(), w, c.root(), 0, 0, &rx, &ry, &child) || c.take_received_error())
    return std::nullopt;
  return Rect{rx, ry, rx + a.width, ry + a.height};
}

bool window_manager_running(Connection& c) {
  Atom check = XInternAtom(c.display(), "_NET_SUPPORTING_WM_CHECK", True);
  if (check == None) return false;
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool yes = XGetWindowProperty(c.display(), c.root(), check, 0, 1, False, XA_WINDOW, &actual, &format, &n, &after,
                                &data) == Success &&
             actual == XA_WINDOW && n == 1;
  if (data) XFree(data);
  return yes;
}

}  // namespace

Status exclude_from_capture(Connection& c, uint64_t window) {
  if (c.broken()) return base::fail("the X connection is broken");
  if (!viewable_rect(c, window)) return base::fail("the window is not shown");
  std::vector<unsigned long> list;
  for (unsigned long w : marked(c)) {
    if (w != window && viewable_rect(c, w)) list.push_back(w);
  }
  list.push_back(window);
  if (list.size() > kMaxMarked) list.erase(list.begin(), list.end() - long(kMaxMarked));
  c.clear_error();
  XChangeProperty(c.display(), c.root(), list_atom(c), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
  if (auto e = c.take_error()) return base::fail("marking failed: " + *e);
  return base::ok();
}

std::vector<Rect> excluded_rects(Connection& c) {
  std::vector<Rect> out;
  if (c.broken()) return out;
  for (unsigned long w : marked(c)) {
    if (auto r = viewable_rect(c, w)) out.push_back(*r);
  }
  return out;
}

void black_out(uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
               const std::vector<Rect>& rects) {
  int64_t ax1 = int64_t(x) + w, ay1 = int64_t(y) + h;
  for (const Rect& r : rects) {
    int64_t l = std::max<int64_t>(r.left, x), t = std::max<int64_t>(r.top, y);
    int64_t rr = std::min<int64_t>(r.right, ax1), b = std::min<int64_t>(r.bottom, ay1);
    if (l >= rr || t >= b) continue;
    for (int64_t row = t; row < b; ++row) {
      uint8_t* p = rows + size_t(row - y) * pitch + size_t(l - x) * 4;
      std::memset(p, 0, size_t(rr - l) * 4);
      // Opaque black: the alpha byte stays full.
      for (int64_t i = 0; i < rr - l; ++i) p[i * 4 + 3] = 255;
    }
  }
}

std::vector<uint64_t> own_windows_titled(Connection& c, uint32_t pid, const std::string& title) {
  std::vector<uint64_t> out;
  bool wm = window_manager_running(c);
  for (uint64_t id : top_level_windows(c)) {
    auto info = window_info(c, id);
    if (!info || info->pid != pid || info->title != title || !info->viewable) continue;
    if (wm && !info->topmost) continue;
    out.push_back(id);
  }
  return out;
}

bool exclude_own_windows_titled(const std::string& title) {
  auto c = Connection::open();
  if (!c) return false;
  bool any = false;
  for (uint64_t w : own_windows_titled(**c, uint32_t(::getpid()), title)) any |= exclude_from_capture(**c, w).has_value();
  XFlush((*c)->display());
  return any;
}

}  // namespace platform::x11
