/*
 * Keeps a frameless X11 window on top, draws it through an off-screen pixmap and turns X events
 * into plain structs. `create` opens the connection and makes the window unmapped; `place` then
 * sizes and shows it, and comes before shapes and drawing, which take their size from that
 * rectangle. A frame is a run of `fill` and `text` calls followed by one `present`, which copies
 * the pixmap to the window. `events` drains the connection's queue, window events and XI2 raw
 * input alike. `monitor_for_area` stands apart and uses a short-lived connection of its own.
 */
#include "platform/x11_overlay.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#undef Status  // Xlib macro; ours is base::Status
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/capture_exclusion.hpp"
#include "platform/x11_display.hpp"
#include "platform/x11_link.hpp"
#include "platform/x11_local_input.hpp"

namespace platform {

struct Overlay::Impl {
  // Through the shared connection type, so a vanished X server breaks this connection
  // instead of making Xlib end the whole process from the bar's thread.
  std::shared_ptr<x11::Connection> conn;
  Display* d = nullptr;
  Window w = 0;
  Pixmap back = 0;
  int bw = 0, bh = 0;
  GC gc = nullptr;
  XftDraw* draw = nullptr;
  std::map<int, XftFont*> fonts;
  bool shown = false;
  OverlayRect rect;
  // -1 while raw input is off or XI2 is missing; no generic event carries that opcode, so events()
  // then takes none of them for raw input.
  int xi_opcode = -1;
  std::set<int> xtest_ids;
  Cursor hand = 0;
  // `exclude` is the standing wish, `marked` the outcome of the last attempt. A wish made while
  // the window is hidden waits for the next `place`.
  bool exclude = false;
  bool marked = false;
  // The texts drawn since the last present, and those the window's _VN_SHOWN_TEXT holds.
  std::string drawing, shown_text;

  ~Impl() {
    // `d` is tested first: when the connection could not be opened, `conn` is still empty and must
    // not be dereferenced.
    if (!d || conn->broken()) return;  // a dead connection is only freed (by `conn`)
    for (auto& [px, f] : fonts) XftFontClose(d, f);
    if (draw) XftDrawDestroy(draw);
    if (back) XFreePixmap(d, back);
    if (gc) XFreeGC(d, gc);
    if (hand) XFreeCursor(d, hand);
    if (w) XDestroyWindow(d, w);
  }
  // Opens a font once per pixel height and keeps it, since text() may measure with the same one
  // many times while it shortens a string. Callers test the result for null.
  XftFont* font(int px) {
    if (auto it = fonts.find(px); it != fonts.end()) return it->second;
    XftFont* f = XftFontOpen(d, DefaultScreen(d), XFT_FAMILY, XftTypeString, "DejaVu Sans", XFT_WEIGHT, XftTypeInteger,
                             XFT_WEIGHT_BOLD, XFT_PIXEL_SIZE, XftTypeDouble, double(px), nullptr);
    fonts[px] = f;
    return f;
  }
  // Replaces the pixmap when the placed size has changed. The new one has undefined contents, so
  // the first frame after a resize has to paint the whole area. The XftDraw is bound to one pixmap
  // and is replaced along with it.
  void ensure_back(int width, int height) {
    if (back && bw == width && bh == height) return;
    if (draw) XftDrawDestroy(draw);
    if (back) XFreePixmap(d, back);
    int scr = DefaultScreen(d);
    // X refuses a pixmap with a side of 0, hence the minimum of 1.
    back = XCreatePixmap(d, w, unsigned(std::max(width, 1)), unsigned(std::max(height, 1)), DefaultDepth(d, scr));
    draw = XftDrawCreate(d, back, DefaultVisual(d, scr), DefaultColormap(d, scr));
    bw = width;
    bh = height;
  }
  // Collects the ids of the XTest devices, told by their names, once at creation. events() looks
  // up the source of a raw event in this set to fill in `injected`.
  void find_xtest_devices() {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      if (is_xtest_device_name(info[i].name)) xtest_ids.insert(info[i].deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
  }
};

Overlay::Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Overlay::~Overlay() = default;

Result<std::unique_ptr<Overlay>> Overlay::create(const std::string& wm_class, const std::string& title,
                                                 bool raw_input) {
  auto impl = std::make_unique<Impl>();
  auto conn = x11::Connection::open();
  if (!conn) return base::fail("cannot open the X display");
  impl->conn = std::move(*conn);
  impl->d = impl->conn->display();
  Display* d = impl->d;
  int scr = DefaultScreen(d);
  XSetWindowAttributes a{};
  // The window manager leaves such a window alone, without frame, focus or stacking, which is why
  // this class positions and raises it itself.
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d, scr);
  // Visibility: a window that covers the overlay is told of, so that its owner raises it
  // then rather than every second.
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | VisibilityChangeMask;
  impl->w = XCreateWindow(d, RootWindow(d, scr), 0, 0, 10, 10, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  if (!impl->w) return base::fail("XCreateWindow failed");
  XClassHint hint{const_cast<char*>(wm_class.c_str()), const_cast<char*>(wm_class.c_str())};
  XSetClassHint(d, impl->w, &hint);
  XStoreName(d, impl->w, title.c_str());
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, impl->w, net_name, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                  int(title.size()));
  impl->gc = XCreateGC(d, impl->w, 0, nullptr);
  if (raw_input) {
    int ev = 0, err = 0;
    if (XQueryExtension(d, "XInputExtension", &impl->xi_opcode, &ev, &err)) {
      int major = 2, minor = 0;
      if (XIQueryVersion(d, &major, &minor) == Success) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XIEventMask m{XIAllDevices, int(sizeof bits), bits};
        XISetMask(bits, XI_RawMotion);
        XISetMask(bits, XI_RawButtonPress);
        XISetMask(bits, XI_RawButtonRelease);
        XISetMask(bits, XI_RawKeyPress);
        // Raw events are delivered to root windows only, so they are selected there and not on the
        // overlay. Key releases are not in the mask, so a Key event means a press.
        XISelectEvents(d, RootWindow(d, scr), &m, 1);
        impl->find_xtest_devices();
      } else {
        // XQueryExtension has already filled in the opcode, so it is put back to the value that
        // means no raw input.
        impl->xi_opcode = -1;
      }
    } else {
      impl->xi_opcode = -1;
    }
  }
  // Waits until the server has worked through the requests above, so that the window exists for
  // other connections once its id is handed out.
  XSync(d, False);
  return std::unique_ptr<Overlay>(new Overlay(std::move(impl)));
}

void Overlay::place(const OverlayRect& r) {
  Impl& i = *impl_;
  // A window side of 0 is an X error, so at least 1 is sent, while `rect` keeps the values as
  // given.
  XMoveResizeWindow(i.d, i.w, r.x, r.y, unsigned(std::max(r.w, 1)), unsigned(std::max(r.h, 1)));
  bool showing = !i.shown;
  if (showing) XMapRaised(i.d, i.w);
  else XRaiseWindow(i.d, i.w);
  i.shown = true;
  i.rect = r;
  // A hidden window drops out of the marks: mark it again as it shows.
  if (showing && i.exclude) i.marked = x11::exclude_from_capture(*i.conn, i.w).has_value();
  // Xlib buffers requests; without the flush the change could sit there until something else on
  // this connection sends it.
  XFlush(i.d);
}

void Overlay::exclude_from_capture() {
  Impl& i = *impl_;
  i.exclude = true;
  if (i.shown) i.marked = x11::exclude_from_capture(*i.conn, i.w).has_value();
}

bool Overlay::excluded() const { return impl_->marked; }

void Overlay::hide() {
  if (!impl_->shown) return;
  XUnmapWindow(impl_->d, impl_->w);
  impl_->shown = false;
  XFlush(impl_->d);
}

void Overlay::raise() {
  XRaiseWindow(impl_->d, impl_->w);
  XFlush(impl_->d);
}

bool Overlay::shown() const { return impl_->shown; }
bool Overlay::broken() const { return impl_->conn->broken(); }
// Xlib may already have moved events from the socket into its own queue, and the descriptor does
// not turn readable for those. Drain events() before waiting on it.
int Overlay::connection_fd() const { return ConnectionNumber(impl_->d); }
unsigned long Overlay::id() const { return impl_->w; }

// XGetGeometry gives a position relative to the parent, so only its size is used and the window's
// origin is translated to root coordinates. When the request fails, the last placed rectangle is
// returned.
OverlayRect Overlay::geometry() const {
  Window root, child;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, b = 0, depth = 0;
  if (!XGetGeometry(impl_->d, impl_->w, &root, &x, &y, &w, &h, &b, &depth)) return impl_->rect;
  int rx = 0, ry = 0;
  XTranslateCoordinates(impl_->d, impl_->w, root, 0, 0, &rx, &ry, &child);
  return {rx, ry, int32_t(w), int32_t(h)};
}

// Stacks one-pixel rows for the corners, top and bottom in pairs, around one block for the middle.
// The shape does not follow the window, so it has to be set again after a `place` with another
// size.
void Overlay::shape_rounded(int radius) {
  Impl& i = *impl_;
  int w = i.rect.w, h = i.rect.h;
  radius = std::clamp(radius, 0, std::min(w, h) / 2);
  std::vector<XRectangle> rows;
  for (int y = 0; y < radius; ++y) {
    double dy = radius - y - 0.5;
    // The circle is sampled at the middle of each row and the inset rounded up. With radius 8, row
    // 0 has dy 7.5 and inset ceil(8 - 2.78) = 6; row 7 has dy 0.5 and inset 1.
    int inset = int(std::ceil(radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy))));
    short width = short(std::max(0, w - 2 * inset));
    rows.push_back({short(inset), short(y), (unsigned short)width, 1});
    rows.push_back({short(inset), short(h - 1 - y), (unsigned short)width, 1});
  }
  rows.push_back({0, short(radius), (unsigned short)w, (unsigned short)std::max(0, h - 2 * radius)});
  XShapeCombineRectangles(i.d, i.w, ShapeBounding, 0, 0, rows.data(), int(rows.size()), ShapeSet, Unsorted);
  XFlush(i.d);
}

void Overlay::shape_ring(int t) {
  Impl& i = *impl_;
  int w = i.rect.w, h = i.rect.h;
  std::vector<XRectangle> r;
  // Four bars that do not overlap: t = 4 on 100 by 50 gives two of 100 by 4 and two of 4 by 42.
  // Where no hole would be left, the whole rectangle is the shape.
  if (w > 2 * t && h > 2 * t) {
    r = {{0, 0, (unsigned short)w, (unsigned short)t},
         {0, short(h - t), (unsigned short)w, (unsigned short)t},
         {0, short(t), (unsigned short)t, (unsigned short)(h - 2 * t)},
         {short(w - t), short(t), (unsigned short)t, (unsigned short)(h - 2 * t)}};
  } else {
    r = {{0, 0, (unsigned short)w, (unsigned short)h}};
  }
  XShapeCombineRectangles(i.d, i.w, ShapeBounding, 0, 0, r.data(), int(r.size()), ShapeSet, Unsorted);
  XFlush(i.d);
}

void Overlay::set_click_through(bool through) {
  Impl& i = *impl_;
  if (through) {
    XShapeCombineRectangles(i.d, i.w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    // A mask of None removes the input shape altogether, so the window takes clicks again.
    XShapeCombineMask(i.d, i.w, ShapeInput, 0, 0, None, ShapeSet);
  }
  XFlush(i.d);
}

void Overlay::set_opacity(uint8_t alpha) {
  Atom a = XInternAtom(impl_->d, "_NET_WM_WINDOW_OPACITY", False);
  // Repeats the byte to spread 8 bits over 32: 255 gives 0xFFFFFFFF, 128 gives 0x80808080. The
  // variable is a long because Xlib reads format 32 data as longs, even where those have 64 bits.
  // A compositor applies the property; without one it has no effect.
  unsigned long v = uint32_t(alpha) * 0x01010101u;
  XChangeProperty(impl_->d, impl_->w, a, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&v), 1);
}

void Overlay::set_hand_cursor() {
  if (!impl_->hand) impl_->hand = XCreateFontCursor(impl_->d, XC_hand2);
  XDefineCursor(impl_->d, impl_->w, impl_->hand);
}

void Overlay::fill(const OverlayRect& r, Rgb c) {
  Impl& i = *impl_;
  i.ensure_back(i.rect.w, i.rect.h);
  XSetForeground(i.d, i.gc, (unsigned long)(c.r) << 16 | (unsigned long)(c.g) << 8 | c.b);
  XFillRectangle(i.d, i.back, i.gc, r.x, r.y, unsigned(std::max(r.w, 0)), unsigned(std::max(r.h, 0)));
}

int Overlay::text_width(const std::string& s, int px) {
  XftFont* f = impl_->font(px);
  if (!f) return 0;
  XGlyphInfo g{};
  XftTextExtentsUtf8(impl_->d, f, reinterpret_cast<const FcChar8*>(s.data()), int(s.size()), &g);
  // The advance, not the inked width, so that spaces at the ends count too.
  return g.xOff;
}

void Overlay::text(const OverlayRect& box, const std::string& utf8, Rgb c, int px, bool centred) {
  Impl& i = *impl_;
  i.ensure_back(i.rect.w, i.rect.h);
  XftFont* f = i.font(px);
  if (!f) return;
  // Notes the full text before any cutting, so the window property holds what was asked for even
  // where the box shows less.
  i.drawing += utf8;
  i.drawing += '\n';
  std::string s = utf8;
  if (text_width(s, px) > box.w) {
    // Cut whole characters until the text with its ellipsis fits.
    while (!s.empty() && text_width(s + "…", px) > box.w) {
      s.pop_back();
      while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
      if (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0xC0) s.pop_back();
    }
    s += "…";
  }
  int w = text_width(s, px);
  int x = centred ? box.x + (box.w - w) / 2 : box.x;
  // y is the baseline: the line height is centred in the box, then the ascent added. A 24 pixel
  // box at 0 with ascent 14 and descent 4 gives 3 + 14 = 17.
  int y = box.y + (box.h - (f->ascent + f->descent)) / 2 + f->ascent;
  // A factor of 257 stretches 8 bits exactly to 16: 255 * 257 = 65535.
  XRenderColor rc{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257), 0xFFFF};
  XftColor col;
  int scr = DefaultScreen(i.d);
  XftColorAllocValue(i.d, DefaultVisual(i.d, scr), DefaultColormap(i.d, scr), &rc, &col);
  XRectangle clip{short(box.x), short(box.y), (unsigned short)std::max(box.w, 0), (unsigned short)std::max(box.h, 0)};
  // Holds glyphs inside the box when the font is taller than it or even the lone ellipsis is too
  // wide. The XftDraw is shared by later calls, so the clip is lifted again below.
  XftDrawSetClipRectangles(i.draw, 0, 0, &clip, 1);
  XftDrawStringUtf8(i.draw, &col, f, x, y, reinterpret_cast<const FcChar8*>(s.data()), int(s.size()));
  XftDrawSetClip(i.draw, nullptr);
  XftColorFree(i.d, DefaultVisual(i.d, scr), DefaultColormap(i.d, scr), &col);
}

void Overlay::present() {
  Impl& i = *impl_;
  if (!i.back) return;
  XCopyArea(i.d, i.back, i.w, i.gc, 0, 0, unsigned(i.bw), unsigned(i.bh), 0, 0);
  // The drawn texts, one a line, for those who read windows rather than pixels; written
  // only when they change.
  if (i.drawing != i.shown_text) {
    i.shown_text = i.drawing;
    XChangeProperty(i.d, i.w, XInternAtom(i.d, "_VN_SHOWN_TEXT", False), XInternAtom(i.d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(i.shown_text.data()),
                    int(i.shown_text.size()));
  }
  // The next frame collects its texts from nothing, so each frame has to draw all of them again
  // for the property to keep them.
  i.drawing.clear();
  XFlush(i.d);
}

// Waits at most once, then empties the queue without reading the socket again: XQLength counts
// what Xlib already holds, so XNextEvent does not block here. `wake_fd` is only watched; reading
// it empty is up to the caller.
std::vector<OverlayEvent> Overlay::events(int timeout_ms, std::vector<RawEvent>* raw, int wake_fd) {
  Impl& i = *impl_;
  std::vector<OverlayEvent> out;
  if (i.conn->broken()) {
    ::poll(nullptr, 0, timeout_ms < 0 ? 1000 : timeout_ms);  // nothing more comes; keep the caller's pace
    return out;
  }
  // One read of the socket per call (and a wait only when asked for one): each XPending
  // that finds nothing is a system call of its own, and the callers ask several times a second.
  if (XEventsQueued(i.d, QueuedAfterFlush) == 0 && timeout_ms != 0) {
    pollfd p[2] = {{ConnectionNumber(i.d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(p, wake_fd >= 0 ? 2 : 1, timeout_ms) > 0 && p[0].revents) XEventsQueued(i.d, QueuedAfterReading);
  }
  while (XQLength(i.d) > 0) {
    XEvent e;
    XNextEvent(i.d, &e);
    // The data of a generic event is fetched separately and must be freed again, also when the
    // caller passed no `raw` and the event is dropped.
    if (e.type == GenericEvent && e.xcookie.extension == i.xi_opcode && XGetEventData(i.d, &e.xcookie)) {
      auto* r = static_cast<XIRawEvent*>(e.xcookie.data);
      if (raw) {
        RawEvent re;
        re.injected = i.xtest_ids.count(r->sourceid) != 0;
        switch (e.xcookie.evtype) {
          case XI_RawMotion: re.kind = RawEvent::Kind::Motion; break;
          case XI_RawButtonPress: re.kind = RawEvent::Kind::Press; break;
          case XI_RawButtonRelease: re.kind = RawEvent::Kind::Release; break;
          default: re.kind = RawEvent::Kind::Key; break;
        }
        // For a key press the detail is the keycode, so `button` carries that.
        re.button = r->detail;
        raw->push_back(re);
      }
      XFreeEventData(i.d, &e.xcookie);
      continue;
    }
    OverlayEvent o;
    switch (e.type) {
      case Expose:
        // Exposes come in runs with `count` falling to 0. One Redraw at the last is enough, as
        // present() copies the whole buffer.
        if (e.xexpose.count != 0) continue;
        o.kind = OverlayEvent::Kind::Redraw;
        break;
      case ButtonPress:
      case ButtonRelease:
        o.kind = e.type == ButtonPress ? OverlayEvent::Kind::Press : OverlayEvent::Kind::Release;
        o.x = e.xbutton.x, o.y = e.xbutton.y, o.root_x = e.xbutton.x_root, o.root_y = e.xbutton.y_root;
        o.button = int(e.xbutton.button);
        break;
      case VisibilityNotify:
        if (e.xvisibility.state == VisibilityUnobscured) continue;
        o.kind = OverlayEvent::Kind::Covered;
        break;
      case MotionNotify:
        o.kind = OverlayEvent::Kind::Motion;
        o.x = e.xmotion.x, o.y = e.xmotion.y, o.root_x = e.xmotion.x_root, o.root_y = e.xmotion.y_root;
        break;
      default: continue;
    }
    out.push_back(o);
  }
  return out;
}

// With owner_events False, events are reported against this window wherever the pointer is, so x
// and y may be negative or beyond its size. The grab fails while the window is not viewable or
// another client holds the pointer.
bool Overlay::grab_pointer() {
  return XGrabPointer(impl_->d, impl_->w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                      GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
}

void Overlay::ungrab_pointer() {
  XUngrabPointer(impl_->d, CurrentTime);
  XFlush(impl_->d);
}

std::pair<int32_t, int32_t> Overlay::pointer() {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(impl_->d, DefaultRootWindow(impl_->d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// Without a display the result is a 1920 by 1080 screen at the default DPI, so callers always get
// a usable rectangle.
MonitorArea monitor_for_area(const std::optional<OverlayRect>& area) {
  MonitorArea out;
  out.monitor = out.work = {0, 0, 1920, 1080};
  auto opened = x11link::open("");
  if (!opened) return out;
  Display* d = *opened;
  Window root = DefaultRootWindow(d);
  int n = 0;
  XRRMonitorInfo* mons = XRRGetMonitors(d, root, True, &n);
  int best = -1;
  long best_score = -1;
  for (int k = 0; k < n; ++k) {
    const XRRMonitorInfo& m = mons[k];
    long score;
    if (area) {
      // Overlap with the area; the nearest monitor wins when none overlaps.
      long ox = std::max(0, std::min(area->x + area->w, m.x + m.width) - std::max(area->x, m.x));
      long oy = std::max(0, std::min(area->y + area->h, m.y + m.height) - std::max(area->y, m.y));
      long dx = std::max({0, m.x - (area->x + area->w), area->x - (m.x + m.width)});
      long dy = std::max({0, m.y - (area->y + area->h), area->y - (m.y + m.height)});
      // An overlap scores from 2^40 up and a miss from 2^39 down, so the smallest overlap beats
      // the nearest miss. A 100 by 100 area at x = 1900 across two 1920 wide monitors scores 20 *
      // 100 on the left and 80 * 100 on the right, which wins. On a tie the first monitor stays.
      score = ox * oy > 0 ? (1L << 40) + ox * oy : (1L << 39) - (dx + dy);
    } else {
      // Primary first, then the monitor that holds the point 0,0, then whichever is listed first.
      score = m.primary ? 2 : (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0 ? 1 : 0);
    }
    if (score > best_score) best_score = score, best = k;
  }
  if (best >= 0) {
    const XRRMonitorInfo& m = mons[best];
    out.monitor = {m.x, m.y, m.width, m.height};
    // 25.4 mm make an inch: 1920 pixels over 344 mm give 141.8, rounded to 142. A width of 0 mm
    // would divide by zero and counts as 96.
    out.dpi = m.mwidth > 0 ? int(std::lround(m.width * 25.4 / m.mwidth)) : 96;
    // Millimetres that do not fit the mode (a virtual screen after a mode change) say nothing.
    if (out.dpi < 48 || out.dpi > 480) out.dpi = 96;
  } else {
    int scr = DefaultScreen(d);
    out.monitor = {0, 0, DisplayWidth(d, scr), DisplayHeight(d, scr)};
  }
  if (mons) XRRFreeMonitors(mons);
  out.work = out.monitor;
  Atom wa = XInternAtom(d, "_NET_WORKAREA", True);
  if (wa != None) {
    Atom type;
    int fmt = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, root, wa, 0, 4, False, XA_CARDINAL, &type, &fmt, &count, &after, &data) == Success &&
        data && fmt == 32 && count >= 4) {
      // Xlib hands out format 32 data as an array of longs, not of 32-bit values. Only the first
      // four are read: x, y, width and height for the first desktop.
      auto* v = reinterpret_cast<long*>(data);
      OverlayRect w{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
      // The desktop's work area, cut to this monitor.
      int x0 = std::max(w.x, out.monitor.x), y0 = std::max(w.y, out.monitor.y);
      int x1 = std::min(w.x + w.w, out.monitor.x + out.monitor.w), y1 = std::min(w.y + w.h, out.monitor.y + out.monitor.h);
      // A work area of 3840 by 1050 at 0,30 and a monitor of 1920 by 1080 at 1920,0 give 1920 by
      // 1050 at 1920,30. With no common part, the whole monitor stays the work area.
      if (x1 > x0 && y1 > y0) out.work = {x0, y0, x1 - x0, y1 - y0};
    }
    if (data) XFree(data);
  }
  x11link::close(d);
  return out;
}

}  // namespace platform
