#include "platform/capture_exclusion.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#undef Status  // Xlib macro; ours is base::Status
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/x11_pixels.hpp"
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

void show_beneath(Connection& c, uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
                  bool bgra) {
  if (c.broken()) return;
  std::vector<unsigned long> marks = marked(c);
  std::vector<Rect> rects;
  for (unsigned long m : marks) {
    if (auto r = viewable_rect(c, m)) rects.push_back(*r);
  }
  if (rects.empty()) return;
  black_out(rows, pitch, x, y, w, h, rects);
  if (!c.has_composite) return;
  Display* d = c.display();
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  c.clear_error();
  if (!XQueryTree(d, c.root(), &root, &parent, &kids, &n)) return;
  std::vector<Window> stack(kids, kids + n);  // bottom to top
  if (kids) XFree(kids);
  const int64_t ax1 = int64_t(x) + w, ay1 = int64_t(y) + h;
  const size_t len = pitch * (h - 1) + size_t(w) * 4;  // the last row ends with the picture
  for (Window k : stack) {
    if (std::find(marks.begin(), marks.end(), k) != marks.end()) continue;
    std::vector<Rect> hits;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, k, &a) || c.take_received_error()) continue;
    if (a.map_state != IsViewable || a.c_class != InputOutput || a.width <= 0 || a.height <= 0) continue;
    const int64_t wx = int64_t(a.x) + a.border_width, wy = int64_t(a.y) + a.border_width;
    for (const Rect& r : rects) {
      int64_t l = std::max({int64_t(r.left), int64_t(x), wx}), t = std::max({int64_t(r.top), int64_t(y), wy});
      int64_t rr = std::min({int64_t(r.right), ax1, wx + a.width}), b = std::min({int64_t(r.bottom), ay1, wy + a.height});
      if (l < rr && t < b) hits.push_back({int32_t(l), int32_t(t), int32_t(rr), int32_t(b)});
    }
    if (hits.empty()) continue;
    // Its own picture stays whole where our window covers it. A second redirection by
    // this connection is refused, which changes nothing.
    XCompositeRedirectWindow(d, k, CompositeRedirectAutomatic);
    for (const Rect& r : hits) {
      unsigned iw = unsigned(r.right - r.left), ih = unsigned(r.bottom - r.top);
      XImage* img = XGetImage(d, k, int(r.left - wx), int(r.top - wy), iw, ih, AllPlanes, ZPixmap);
      c.clear_error();
      if (!img) continue;
      PixelLayout l = layout_of(*img);
      size_t at = size_t(r.top - y) * pitch + size_t(r.left - x) * 4;
      (void)convert_rows(reinterpret_cast<uint8_t*>(img->data), size_t(img->bytes_per_line) * ih,
                         size_t(img->bytes_per_line), l, iw, ih, rows + at, len - at, pitch, bgra);
      XDestroyImage(img);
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
