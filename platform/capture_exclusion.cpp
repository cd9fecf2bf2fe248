#include "platform/capture_exclusion.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/shape.h>
#undef Status  // Xlib macro; ours is base::Status
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/x11_pixels.hpp"
#include "platform/x11_windows.hpp"

namespace platform::x11 {

// A window's place as its parent sees it, which is what ConfigureNotify reports.
struct Placement {
  unsigned long window = 0;
  int x = 0, y = 0, width = 0, height = 0, border = 0;
  bool operator==(const Placement&) const = default;
};

struct Connection::MarkCache {
  bool valid = false;
  std::vector<unsigned long> windows, watched;
  std::vector<Rect> rects;
  std::vector<Placement> placed;  // the viewable marked windows' places when read
};

namespace {

// More marks than this on one display are not followed (a stale list stays bounded).
constexpr size_t kMaxMarked = 64;
constexpr size_t kPruneAt = 48;  // a list this long loses its stale entries at the next mark

Atom list_atom(Connection& c) { return XInternAtom(c.display(), "_ONDARA_CAPTURE_EXCLUDED", False); }

// Up to `most` 32-bit items of a window's property of `type`; none when it has no such one.
std::vector<unsigned long> property_items(Connection& c, unsigned long window, Atom atom, Atom type, long most) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(c.display(), window, atom, 0, most, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      actual == type && format == 32 && data) {
    auto* l = reinterpret_cast<unsigned long*>(data);
    out.assign(l, l + n);
  }
  if (data) XFree(data);
  return out;
}

std::vector<unsigned long> marked(Connection& c) {
  return property_items(c, c.root(), list_atom(c), XA_WINDOW, long(kMaxMarked));
}

// Whether the window carries the mark itself. The list on the root window outlives the
// windows it names, and the server hands a gone window's number to a new one.
bool marked_itself(Connection& c, unsigned long w) {
  c.clear_error();
  const bool yes = property_items(c, w, list_atom(c), XA_CARDINAL, 1).size() == 1;
  return yes && !c.take_received_error();
}

// The window's root rectangle when it is viewable. Both requests wait for their reply,
// so their errors have arrived with it: no extra round trip (this runs for every grab).
std::optional<Rect> viewable_rect(Connection& c, unsigned long w, Placement* placed = nullptr) {
  XWindowAttributes a{};
  c.clear_error();
  if (!XGetWindowAttributes(c.display(), w, &a) || c.take_received_error()) return std::nullopt;
  if (a.map_state != IsViewable || a.width <= 0 || a.height <= 0) return std::nullopt;
  int rx = 0, ry = 0;
  Window child = 0;
  if (!XTranslateCoordinates(c.display(), w, c.root(), 0, 0, &rx, &ry, &child) || c.take_received_error())
    return std::nullopt;
  if (placed) *placed = {w, a.x, a.y, a.width, a.height, a.border_width};
  return Rect{rx, ry, rx + a.width, ry + a.height};
}

struct Marks {
  std::vector<unsigned long> windows;  // every marked window
  std::vector<Rect> rects;             // the viewable ones' places
  std::vector<Placement> placed;
};

// With a watched connection, what the last reading found until an event says otherwise;
// a mark is watched before its place is read, so no move between the two is missed.
Marks current_marks(Connection& c) {
  auto* cache = c.marks.get();
  if (cache && cache->valid) return {cache->windows, cache->rects};
  Marks m;
  const std::vector<unsigned long> listed = marked(c);
  for (unsigned long w : listed) {
    // Watched also while it does not carry the mark (yet): a new window under that number may.
    if (cache) XSelectInput(c.display(), w, StructureNotifyMask | PropertyChangeMask);
    if (!marked_itself(c, w) || std::find(m.windows.begin(), m.windows.end(), w) != m.windows.end()) continue;
    m.windows.push_back(w);
    Placement p;
    if (auto r = viewable_rect(c, w, &p)) {
      m.rects.push_back(*r);
      m.placed.push_back(p);
    }
  }
  if (cache) {
    cache->windows = m.windows;
    cache->watched = listed;
    cache->rects = m.rects;
    cache->placed = m.placed;
    cache->valid = true;
  }
  return m;
}

bool window_manager_running(Connection& c) {
  Atom check = XInternAtom(c.display(), "_NET_SUPPORTING_WM_CHECK", True);
  return check != None && property_items(c, c.root(), check, XA_WINDOW, 1).size() == 1;
}

}  // namespace

Status exclude_from_capture(Connection& c, uint64_t window) {
  if (c.broken()) return base::fail("the X connection is broken");
  if (!viewable_rect(c, window)) return base::fail("the window is not shown");
  // The window is marked on itself first, then named in the root window's list. The name
  // is appended, which the server does as one step: windows of other threads and programs
  // mark themselves at the same moment (the host bar and the red frame's strips do), and
  // a read-modify-write lost one of the marks. Only a long list is rewritten, without the
  // windows that are gone or no longer carry the mark.
  const unsigned long w = window, one = 1;
  c.clear_error();
  XChangeProperty(c.display(), Window(w), list_atom(c), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&one), 1);
  std::vector<unsigned long> list = marked(c);
  if (list.size() >= kPruneAt) {
    std::vector<unsigned long> kept;
    for (unsigned long k : list)
      if (k != w && std::find(kept.begin(), kept.end(), k) == kept.end() && viewable_rect(c, k) &&
          marked_itself(c, k))
        kept.push_back(k);
    kept.push_back(w);
    if (kept.size() > kMaxMarked) kept.erase(kept.begin(), kept.end() - long(kMaxMarked));
    XChangeProperty(c.display(), c.root(), list_atom(c), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kept.data()), int(kept.size()));
  } else {
    // Also when already listed: the change tells every watching capture to read the marks again.
    XChangeProperty(c.display(), c.root(), list_atom(c), XA_WINDOW, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&w), 1);
  }
  if (auto e = c.take_error()) return base::fail("marking failed: " + *e);
  return base::ok();
}

std::vector<Rect> excluded_rects(Connection& c) {
  if (c.broken()) return {};
  return current_marks(c).rects;
}

void watch_marks(Connection& c) {
  if (c.marks || c.broken()) return;
  c.marks = std::make_shared<Connection::MarkCache>();
  XSelectInput(c.display(), c.root(), PropertyChangeMask);
}

bool note_mark_event(Connection& c, const XEvent& ev) {
  auto* cache = c.marks.get();
  if (!cache) return false;
  bool ours = false;
  switch (ev.type) {
    case PropertyNotify:
      ours = ev.xproperty.atom == list_atom(c) &&
             (ev.xproperty.window == c.root() ||
              std::find(cache->watched.begin(), cache->watched.end(), ev.xproperty.window) != cache->watched.end());
      break;
    case ConfigureNotify: {
      // Bars raise themselves every second: a restack leaves the place as read. The event
      // comes in the parent's coordinates, as the place was read.
      const XConfigureEvent& e = ev.xconfigure;
      const Placement now{e.window, e.x, e.y, e.width, e.height, e.border_width};
      const auto known = std::find_if(cache->placed.begin(), cache->placed.end(),
                                      [&](const Placement& p) { return p.window == e.window; });
      const bool moved = known == cache->placed.end() || e.send_event || !(*known == now);
      ours = moved && std::find(cache->watched.begin(), cache->watched.end(), e.window) != cache->watched.end();
      break;
    }
    case MapNotify:
    case UnmapNotify:
    case DestroyNotify:
    case ReparentNotify:
    case GravityNotify:
      ours = std::find(cache->watched.begin(), cache->watched.end(), ev.xany.window) != cache->watched.end();
      break;
    default:
      break;
  }
  if (ours) cache->valid = false;
  return ours;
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

// A window whose background is its parent's: the server paints it with the root's
// background at its place. Redirected by hand, it is never shown, and its picture is what
// the root shows there. One per connection, kept mapped (beneath every other window, taking
// no pointer) and moved where a grab needs it: made anew for each grab, it cost a window's
// creation, redirection and mapping on the capture's path.
struct Connection::Beneath {
  unsigned long window = 0;
  Rect at{};  // root coordinates
};

namespace {

unsigned long beneath_window(Connection& c) { return c.beneath ? c.beneath->window : 0; }

// The connection's window, covering at least `need`; 0 when none could be made.
unsigned long place_beneath(Connection& c, const Rect& need) {
  Display* d = c.display();
  auto& b = c.beneath;
  if (!b) {
    XSetWindowAttributes sa{};
    sa.background_pixmap = ParentRelative;
    sa.override_redirect = True;
    c.clear_error();
    Window w = XCreateWindow(d, c.root(), need.left, need.top, unsigned(need.right - need.left),
                             unsigned(need.bottom - need.top), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWOverrideRedirect, &sa);
    XCompositeRedirectWindow(d, w, CompositeRedirectManual);
    // Mapped on the person's own desktop: it must take no pointer and cause no crossing
    // events, or a click or hover that lands on it is lost.
    XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XLowerWindow(d, w);
    XMapWindow(d, w);
    if (c.take_error()) {
      XDestroyWindow(d, w);
      return 0;
    }
    b = std::make_shared<Connection::Beneath>(Connection::Beneath{w, need});
    return w;
  }
  const Rect& at = b->at;
  if (need.left < at.left || need.top < at.top || need.right > at.right || need.bottom > at.bottom) {
    XMoveResizeWindow(d, b->window, need.left, need.top, unsigned(need.right - need.left),
                      unsigned(need.bottom - need.top));
    b->at = need;
  }
  return b->window;
}

// Paints the root window's own background (a wallpaper set on it, or its colour) into
// `rects` of the picture.
void paint_root_background(Connection& c, uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
                           const std::vector<Rect>& rects, bool bgra) {
  Display* d = c.display();
  const int64_t ax1 = int64_t(x) + w, ay1 = int64_t(y) + h;
  int64_t l = ax1, t = ay1, r = x, b = y;
  for (const Rect& e : rects) {
    l = std::min<int64_t>(l, std::max<int64_t>(e.left, x)), t = std::min<int64_t>(t, std::max<int64_t>(e.top, y));
    r = std::max<int64_t>(r, std::min<int64_t>(e.right, ax1)), b = std::max<int64_t>(b, std::min<int64_t>(e.bottom, ay1));
  }
  if (l >= r || t >= b) return;
  const unsigned long under = place_beneath(c, {int32_t(l), int32_t(t), int32_t(r), int32_t(b)});
  if (!under) return;
  const Rect at = c.beneath->at;
  const size_t len = pitch * (h - 1) + size_t(w) * 4;
  c.clear_error();
  for (const Rect& e : rects) {
    const int64_t el = std::max<int64_t>(e.left, x), et = std::max<int64_t>(e.top, y);
    const int64_t er = std::min<int64_t>(e.right, ax1), eb = std::min<int64_t>(e.bottom, ay1);
    if (el >= er || et >= eb) continue;
    const unsigned iw = unsigned(er - el), ih = unsigned(eb - et);
    const int wx = int(el - at.left), wy = int(et - at.top);
    // Painted afresh: a moved window keeps its old picture, and the wallpaper may have changed.
    XClearArea(d, under, wx, wy, iw, ih, False);
    XImage* img = XGetImage(d, under, wx, wy, iw, ih, AllPlanes, ZPixmap);
    if (!img) continue;
    const size_t at_byte = size_t(et - y) * pitch + size_t(el - x) * 4;
    (void)convert_rows(reinterpret_cast<uint8_t*>(img->data), size_t(img->bytes_per_line) * ih,
                       size_t(img->bytes_per_line), layout_of(*img), iw, ih, rows + at_byte, len - at_byte, pitch,
                       bgra);
    XDestroyImage(img);
  }
  c.clear_error();
}

}  // namespace

void show_beneath(Connection& c, uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
                  bool bgra) {
  if (c.broken()) return;
  Marks m = current_marks(c);
  const std::vector<unsigned long>& marks = m.windows;
  std::vector<Rect>& rects = m.rects;
  // Most grabs are of changes away from the marked windows: nothing to paint, and no
  // round trip per top-level window.
  const int64_t ax1 = int64_t(x) + w, ay1 = int64_t(y) + h;
  std::erase_if(rects, [&](const Rect& r) { return r.right <= x || r.bottom <= y || r.left >= ax1 || r.top >= ay1; });
  if (rects.empty()) return;
  black_out(rows, pitch, x, y, w, h, rects);
  if (!c.has_composite) return;
  paint_root_background(c, rows, pitch, x, y, w, h, rects, bgra);
  Display* d = c.display();
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  c.clear_error();
  if (!XQueryTree(d, c.root(), &root, &parent, &kids, &n)) return;
  std::vector<Window> stack(kids, kids + n);  // bottom to top
  if (kids) XFree(kids);
  const size_t len = pitch * (h - 1) + size_t(w) * 4;  // the last row ends with the picture
  for (Window k : stack) {
    if (k == beneath_window(c) || std::find(marks.begin(), marks.end(), k) != marks.end()) continue;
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
