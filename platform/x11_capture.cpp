#include "platform/x11_capture.hpp"

#include "platform/capture_exclusion.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib macro; ours is base::Status
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>
#include <utility>
#include <cstring>

#include "platform/x11_monitors.hpp"
#include "platform/x11_pixels.hpp"

namespace platform::x11 {

namespace {

// A shared memory segment attached to the server; grows on demand.
struct ShmSegment {
  Connection* conn = nullptr;
  XShmSegmentInfo info{};
  size_t size = 0;
  bool attached = false;

  ~ShmSegment() { release(); }

  void release() {
    if (attached && !conn->broken()) {
      XShmDetach(conn->display(), &info);
      XSync(conn->display(), False);
    }
    if (info.shmaddr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    info = {};
    size = 0;
    attached = false;
  }

  base::Status ensure(size_t need) {
    if (need <= size && attached) return base::ok();
    release();
    int id = shmget(IPC_PRIVATE, need, IPC_CREAT | 0600);
    if (id < 0) return base::fail(std::string("shmget: ") + std::strerror(errno));
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return base::fail(std::string("shmat: ") + std::strerror(errno));
    }
    info.shmid = id;
    info.shmaddr = static_cast<char*>(addr);
    info.readOnly = False;
    conn->clear_error();
    XShmAttach(conn->display(), &info);
    auto err = conn->take_error();
    // Marked for removal now, so the segment goes away with the last user even after a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (err) {
      shmdt(info.shmaddr);
      info = {};
      return base::fail("XShmAttach: " + *err);
    }
    attached = true;
    size = need;
    return base::ok();
  }
};

// Intersection of an area with the screen, in root coordinates.
struct Clip {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
};
Clip clip_to_size(std::pair<uint32_t, uint32_t> root, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  auto [sw, sh] = root;
  int64_t l = std::max<int64_t>(x, 0), t = std::max<int64_t>(y, 0);
  int64_t r = std::min<int64_t>(int64_t(x) + w, sw), b = std::min<int64_t>(int64_t(y) + h, sh);
  if (l >= r || t >= b) return {};
  return {int32_t(l), int32_t(t), uint32_t(r - l), uint32_t(b - t)};
}
Clip clip_to_screen(Connection& c, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  return clip_to_size(c.root_size(), x, y, w, h);
}

base::Status checked_size(uint32_t w, uint32_t h, size_t dst_len) {
  if (w == 0 || h == 0) return base::fail("empty area");
  if (w > 32768 || h > 32768) return base::fail("area too large");
  if (size_t(w) * h * 4 > dst_len) return base::fail("destination buffer too short");
  return base::ok();
}

// Grabs the area through `seg` (when set) or XGetImage and writes it at (dx, dy) of `dst`.
base::Status grab_into(Connection& c, ShmSegment* seg, unsigned long drawable, int32_t x, int32_t y, uint32_t w,
                 uint32_t h, uint8_t* dst, size_t dst_len, size_t dst_pitch, bool bgra) {
  Display* d = c.display();
  if (c.broken()) return base::fail("the X connection is broken");
  int scr = c.screen();
  if (seg) {
    XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr,
                                  &seg->info, w, h);
    if (!img) return base::fail("XShmCreateImage failed");
    size_t need = size_t(img->bytes_per_line) * h;
    if (auto st = seg->ensure(need); !st) {
      XDestroyImage(img);
      return st;
    }
    img->data = seg->info.shmaddr;
    c.clear_error();
    Bool ok = XShmGetImage(d, drawable, img, x, y, AllPlanes);
    auto err = ok ? std::optional<std::string>{} : c.take_error();
    bool good = ok && !err;
    bool conv = good && convert_rows(reinterpret_cast<uint8_t*>(img->data), need, size_t(img->bytes_per_line),
                                     layout_of(*img), w, h, dst, dst_len, dst_pitch, bgra);
    img->data = nullptr;
    XDestroyImage(img);
    if (!good) return base::fail("XShmGetImage: " + err.value_or("failed"));
    if (!conv) return base::fail("unsupported pixel format");
    if (drawable == c.root()) show_beneath(c, dst, dst_pitch, x, y, w, h, bgra);
    return base::ok();
  }
  c.clear_error();
  XImage* img = XGetImage(d, drawable, x, y, w, h, AllPlanes, ZPixmap);
  if (!img) {
    auto err = c.take_error();
    return base::fail("XGetImage: " + err.value_or("no image"));
  }
  size_t len = size_t(img->bytes_per_line) * h;
  bool conv = convert_rows(reinterpret_cast<uint8_t*>(img->data), len, size_t(img->bytes_per_line), layout_of(*img),
                           w, h, dst, dst_len, dst_pitch, bgra);
  XDestroyImage(img);
  if (!conv) return base::fail("unsupported pixel format");
  if (drawable == c.root()) show_beneath(c, dst, dst_pitch, x, y, w, h, bgra);
  return base::ok();
}

}  // namespace

// ---- ImageGrab ----

struct ImageGrab::Impl {
  std::optional<ShmSegment> seg;
};

ImageGrab::ImageGrab(std::unique_ptr<Impl> impl, std::shared_ptr<Connection> c)
    : impl_(std::move(impl)), conn_(std::move(c)) {}
ImageGrab::~ImageGrab() { impl_->seg.reset(); }

Result<std::unique_ptr<ImageGrab>> ImageGrab::open(std::shared_ptr<Connection> c, bool use_shm) {
  if (!c) return base::fail("no X connection");
  auto impl = std::make_unique<Impl>();
  if (use_shm) {
    if (!c->has_shm) return base::fail("MIT-SHM is not available");
    impl->seg.emplace();
    impl->seg->conn = c.get();
  }
  return std::unique_ptr<ImageGrab>(new ImageGrab(std::move(impl), std::move(c)));
}

base::Status ImageGrab::grab(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len,
                       bool bgra) {
  if (auto st = checked_size(width, height, dst_len); !st) return st;
  Clip cl = clip_to_screen(*conn_, x, y, width, height);
  size_t pitch = size_t(width) * 4;
  if (cl.w != width || cl.h != height) std::memset(dst, 0, pitch * height);
  if (cl.w == 0) return base::fail("the area lies outside the screen");
  uint8_t* at = dst + size_t(cl.y - y) * pitch + size_t(cl.x - x) * 4;
  size_t rest = dst_len - size_t(at - dst);
  ShmSegment* seg = impl_->seg ? &*impl_->seg : nullptr;
  return grab_into(*conn_, seg, conn_->root(), cl.x, cl.y, cl.w, cl.h, at, rest, pitch, bgra);
}

// ---- Duplication ----

void SettleRule::begin(uint32_t stamp, uint32_t quiet_ms) {
  // Unsigned: the server's clock wraps.
  piece_ = last_ && stamp - *last_ < quiet_ms;
  if (piece_) whole_ = 0;
}

void SettleRule::end(uint32_t stamp, bool one_read) {
  whole_ = !piece_ && one_read ? whole_ + 1 : 0;
  piece_ = false;
  last_ = stamp;
}

namespace {

// A rectangle at least this share of the area's width wide is grabbed as whole rows straight
// into the picture (3 / 4): the columns beside it, kept and put back, cost less than copying it.
constexpr uint32_t kWholeRowsNum = 3, kWholeRowsDen = 4;

bool native_bgrx(const XImage& img) {
  const PixelLayout l = layout_of(img);
  return l.bits_per_pixel == 32 && !l.msb_first && l.red_mask == 0xff0000 && l.green_mask == 0xff00 &&
         l.blue_mask == 0xff;
}

}  // namespace

struct Duplication::Impl {
  std::shared_ptr<Connection> conn;
  ShmSegment seg;      // a rectangle on its way into `picture`
  ShmSegment picture;  // the area's picture, rows of w x 4 bytes, where the grabs go
  bool whole = false;  // `picture` holds the whole area
  // The columns beside a rectangle grabbed as whole rows, and that rectangle while they
  // still equal the picture's (no other grab since): the same rectangle again (a scrolled
  // page) need not read them again.
  std::vector<uint8_t> beside;
  std::optional<Clip> beside_of;

  // The clipped root box `cl` into its place in the picture.
  base::Status grab_box(const Clip& cl);
  Damage damage = 0;
  XserverRegion region = 0;
  XserverRegion taken = 0;  // what came in since the first change of a picture
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  // The root's size when opened: a resize is a screen change, after which this duplication
  // is not used again, so it need not be asked for on every copy.
  std::pair<uint32_t, uint32_t> root{0, 0};
  bool whole_root = false;  // the area covers the root: no damage lies outside it
  XserverRegion area = 0;   // the area, in root coordinates
  bool first = true;
  // The bounding box, in area coordinates, of what this picture's damage events reported.
  std::optional<Rect> box;
  // Raw motion of the master pointers: the pointer is asked for only after it moved. One
  // report is enough until the next query, so a fast mouse does not wake every wait.
  int xi_opcode = -1;
  bool moved = true, listening = false;
  std::chrono::steady_clock::time_point pointer_asked{};
  // A root configure came: what a monitor change sends (RandR has no event for those).
  bool layout_hint = false;
  // Whether changes arrive whole: a client that draws each picture in one piece (typing,
  // a caret) is grabbed at once, without waiting for quiet; one whose pieces come within
  // the quiet time of each other is waited for again. Told apart by the server's times.
  SettleRule settle;

  void listen_for_motion(bool on) {
    unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, on ? int(sizeof(bits)) : 0, bits};
    XISelectEvents(conn->display(), conn->root(), &mask, 1);
    listening = on;
  }

  ~Impl() {
    if (!conn->broken()) {
      if (damage) XDamageDestroy(conn->display(), damage);
      if (region) XFixesDestroyRegion(conn->display(), region);
      if (taken) XFixesDestroyRegion(conn->display(), taken);
      if (area) XFixesDestroyRegion(conn->display(), area);
    }
  }
};

Duplication::Duplication(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Duplication::~Duplication() = default;

Result<std::unique_ptr<Duplication>> Duplication::open(std::shared_ptr<Connection> c, int32_t x, int32_t y,
                                                       uint32_t width, uint32_t height) {
  if (!c || c->broken()) return base::fail("the X connection is broken");
  if (!c->has_shm) return base::fail("MIT-SHM is not available");
  if (!c->has_damage) return base::fail("XDamage is not available");
  if (width == 0 || height == 0 || width > 32768 || height > 32768) return base::fail("bad output size");
  auto impl = std::make_unique<Impl>();
  impl->conn = c;
  impl->seg.conn = c.get();
  impl->picture.conn = c.get();
  impl->x = x;
  impl->y = y;
  impl->w = width;
  impl->h = height;
  Display* d = c->display();
  c->clear_error();
  // Each event carries the bounding box of the damage so far: a small change is known
  // without fetching the region back.
  impl->damage = XDamageCreate(d, c->root(), XDamageReportBoundingBox);
  impl->region = XFixesCreateRegion(d, nullptr, 0);
  impl->taken = XFixesCreateRegion(d, nullptr, 0);
  watch_screen_changes(*c);
  watch_marks(*c);  // this duplication reads the connection's events
  {
    XWindowAttributes wa;
    if (XGetWindowAttributes(d, c->root(), &wa)) XSelectInput(d, c->root(), wa.your_event_mask | StructureNotifyMask);
  }
  impl->root = c->root_size();
  impl->whole_root = x <= 0 && y <= 0 && int64_t(x) + width >= impl->root.first && int64_t(y) + height >= impl->root.second;
  XRectangle whole{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(width),
                   static_cast<unsigned short>(height)};  // sizes checked above: at most 32768
  impl->area = XFixesCreateRegion(d, &whole, 1);
  if (auto e = c->take_error()) return base::fail("XDamageCreate: " + *e);
  int xi_event = 0, xi_error = 0, major = 2, minor = 0;
  if (XQueryExtension(d, "XInputExtension", &impl->xi_opcode, &xi_event, &xi_error) &&
      XIQueryVersion(d, &major, &minor) == Success) {
    impl->listen_for_motion(true);
    if (c->take_error()) impl->xi_opcode = -1;
  } else {
    impl->xi_opcode = -1;
  }
  if (auto st = impl->picture.ensure(size_t(width) * height * 4); !st) return base::fail(st.error());
  return std::unique_ptr<Duplication>(new Duplication(std::move(impl)));
}

uint32_t Duplication::width() const { return impl_->w; }
uint32_t Duplication::height() const { return impl_->h; }
uint64_t Duplication::resource_id() const { return impl_->damage; }

bool Duplication::reports_motion() const { return impl_->xi_opcode >= 0; }

bool Duplication::take_layout_hint() { return std::exchange(impl_->layout_hint, false); }

bool Duplication::pointer_moved() {
  Impl& m = *impl_;
  constexpr auto kAskEvery = std::chrono::milliseconds(200);
  const auto now = std::chrono::steady_clock::now();
  if (m.xi_opcode >= 0 && !m.moved && now - m.pointer_asked < kAskEvery) return false;
  m.moved = false;
  m.pointer_asked = now;
  // Before the caller's query, which waits for its reply: motion after it is reported.
  if (m.xi_opcode >= 0 && !m.listening && !m.conn->broken()) m.listen_for_motion(true);
  return true;
}

namespace {

// The box around two boxes, or the one given.
Rect unite(const std::optional<Rect>& a, const Rect& b) {
  if (!a) return b;
  return {std::min(a->left, b.left), std::min(a->top, b.top), std::max(a->right, b.right),
          std::max(a->bottom, b.bottom)};
}

// A box of at most this share of the area (1 / n) is small.
constexpr uint64_t kSmallBoxShare = 16;

}  // namespace

Duplication::Acquired Duplication::acquire(uint32_t limit_ms) {
  Impl& m = *impl_;
  Connection& c = *m.conn;
  Display* d = c.display();
  Acquired out;
  auto failed = [&](std::string why) {
    out.wait = Wait::Failed;
    out.error = std::move(why);
    return out;
  };
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  int notify = c.damage_event_base + XDamageNotify;
  // Without a compositor a client's drawing arrives as a stream of damage, one request at
  // a time; a picture is taken once it has been quiet for a moment (or after a while at
  // the most), so that it shows whole frames and not half-drawn ones.
  constexpr auto kQuiet = std::chrono::milliseconds(3), kSettleMax = std::chrono::milliseconds(10);
  std::optional<Clock::time_point> settle_cap, settle_at;
  int batches = 0;  // reads whose damage touched the area, in this picture
  uint32_t first_stamp = 0, last_stamp = 0;  // the server's times of this picture's damage
  auto fetch = [&](XserverRegion from, std::vector<Rect>& mine) -> std::optional<std::string> {
    int n = 0;
    XRectangle* rects = XFixesFetchRegion(d, from, &n);
    if (auto e = c.take_received_error()) {
      if (rects) XFree(rects);
      return e;
    }
    for (int i = 0; i < n; ++i) {
      int32_t l = std::max<int32_t>(rects[i].x - m.x, 0), t = std::max<int32_t>(rects[i].y - m.y, 0);
      int32_t r = std::min<int64_t>(int64_t(rects[i].x) + rects[i].width - m.x, m.w);
      int32_t b = std::min<int64_t>(int64_t(rects[i].y) + rects[i].height - m.y, m.h);
      if (l < r && t < b) mine.push_back({l, t, r, b});
    }
    if (rects) XFree(rects);
    return std::nullopt;
  };
  // The display is read once per turn and the queue then emptied: each Xlib check that
  // finds nothing tries a read of its own, which made an idle wait a dozen system calls.
  // The read also sends what is queued (XFlush reads as well: the two were four calls),
  // so a flush of its own is needed only for requests made after it.
  const int randr = c.randr_event_base;
  bool read = true, unsent = false;
  for (;;) {
    if (c.broken()) return failed("the X connection is broken");
    if (read) {
      XEventsQueued(d, QueuedAfterFlush);
      unsent = false;
    }
    read = true;
    bool damaged = false, screen_changed = false, pointer = false;
    std::optional<Rect> batch;  // what these events say changed, in area coordinates
    while (XQLength(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == notify) {
        damaged = true;
        const auto& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        const Rect r{std::max<int32_t>(a.x - m.x, 0), std::max<int32_t>(a.y - m.y, 0),
                     int32_t(std::min<int64_t>(int64_t(a.x) + a.width - m.x, m.w)),
                     int32_t(std::min<int64_t>(int64_t(a.y) + a.height - m.y, m.h))};
        if (r.left < r.right && r.top < r.bottom) {
          const uint32_t t = uint32_t(reinterpret_cast<const XDamageNotifyEvent&>(ev).timestamp);
          if (!batch && batches == 0) first_stamp = t;
          last_stamp = t;
          batch = unite(batch, r);
        }
      } else if (ev.type == GenericEvent && ev.xcookie.extension == m.xi_opcode) {
        m.moved = true;  // its data is freed with the next event read
        pointer = true;
        if (m.listening) {
          m.listen_for_motion(false);
          unsent = true;
        }
      } else if (randr >= 0 && (ev.type == randr + RRScreenChangeNotify || ev.type == randr + RRNotify)) {
        XRRUpdateConfiguration(&ev);
        screen_changed = true;
      } else {
        if (ev.type == ConfigureNotify && ev.xconfigure.window == c.root()) m.layout_hint = true;
        note_mark_event(c, ev);
      }
    }
    if (screen_changed) return failed("the screen layout changed");
    // The pointer moved and no change waits to settle: back to the caller, who asks where
    // it is now (the wait may be a long one).
    if (pointer && !damaged && !settle_at && !m.first) return out;
    if (m.first || damaged) {
      // Take what the server collected; later changes start a new notification.
      c.clear_error();
      XDamageSubtract(d, m.damage, None, m.region);
      unsent = true;
      if (m.first) {
        m.first = false;
        XFixesSetRegion(d, m.taken, nullptr, 0);
        m.box.reset();
        if (auto e = c.take_received_error()) return failed(*e);
        out.wait = Wait::Changed;
        return out;  // whole area
      }
      // All that was taken is kept, also what these events do not tell of yet: its events
      // may come after the subtraction.
      XFixesUnionRegion(d, m.taken, m.taken, m.region);
      if (!m.whole_root) XFixesIntersectRegion(d, m.taken, m.taken, m.area);
      // The events' boxes tell whether the change touches the area (a box may reach over
      // it where the change itself does not; the region fetched at the end is exact).
      if (batch) {
        m.box = unite(m.box, *batch);
        const auto now = Clock::now();
        if (batches++ == 0) m.settle.begin(first_stamp, uint32_t(kQuiet.count()));
        if (!settle_cap) settle_cap = now + kSettleMax;
        settle_at = m.settle.at_once() ? now : std::min(now + kQuiet, *settle_cap);
      }
      if (!settle_at) continue;  // the change lies on another part of the screen
    }
    auto now = Clock::now();
    if (settle_at && (now >= *settle_at || now >= deadline)) {
      c.clear_error();
      std::vector<Rect> mine;
      // A small box (typing, a caret) is grabbed as it is, without a round trip; a large
      // one may hold far apart changes, so the exact region comes back for those.
      const Rect b = *m.box;
      if (uint64_t(b.right - b.left) * uint64_t(b.bottom - b.top) <= uint64_t(m.w) * m.h / kSmallBoxShare) {
        mine.push_back(b);
        // What lies outside the box stays taken: changes whose events are still to come.
        XRectangle xr{static_cast<short>(m.x + b.left), static_cast<short>(m.y + b.top),
                      static_cast<unsigned short>(b.right - b.left), static_cast<unsigned short>(b.bottom - b.top)};
        XFixesSetRegion(d, m.region, &xr, 1);
        XFixesSubtractRegion(d, m.taken, m.taken, m.region);
        if (auto e = c.take_received_error()) return failed(*e);
      } else {
        auto e = fetch(m.taken, mine);
        XFixesSetRegion(d, m.taken, nullptr, 0);
        if (e) return failed(*e);
      }
      m.box.reset();
      m.settle.end(last_stamp, batches == 1);
      if (mine.empty()) return out;  // the box reached over the area, the change did not
      out.wait = Wait::Changed;
      out.dirty = std::move(mine);
      return out;
    }
    if (now >= deadline) return out;
    if (unsent) {
      XFlush(d);
      unsent = false;
      if (XQLength(d) > 0) {
        read = false;  // events that came in with a reply
        continue;
      }
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    const auto until = settle_at ? std::min(*settle_at, deadline) : deadline;
    // Rounded up: a wait cut short wakes once more for the rest of the millisecond.
    auto left = (std::chrono::duration_cast<std::chrono::microseconds>(until - now).count() + 999) / 1000;
    int r = ::poll(&p, 1, int(std::max<int64_t>(left, 1)));
    if (r < 0 && errno != EINTR) return failed(std::string("poll: ") + std::strerror(errno));
    if (r > 0 && (p.revents & (POLLERR | POLLHUP))) return failed("the X connection is broken");
    if (r == 0) read = false;  // nothing came
  }
}

base::Status Duplication::grab_all() {
  Impl& m = *impl_;
  Clip cl = clip_to_size(m.root, m.x, m.y, m.w, m.h);
  if (cl.w == 0) return base::fail("the output lies outside the screen");
  if (cl.w != m.w || cl.h != m.h) std::memset(m.picture.info.shmaddr, 0, m.picture.size);
  m.beside_of.reset();
  auto st = m.grab_box(cl);
  if (st) m.whole = true;
  return st;
}

base::Status Duplication::grab_rect(const Rect& r) {
  Impl& m = *impl_;
  if (r.left < 0 || r.top < 0 || r.right > int32_t(m.w) || r.bottom > int32_t(m.h) || r.left >= r.right ||
      r.top >= r.bottom)
    return base::fail("rectangle outside the output");
  Clip cl = clip_to_size(m.root, m.x + r.left, m.y + r.top, uint32_t(r.right - r.left), uint32_t(r.bottom - r.top));
  if (cl.w == 0) return base::ok();
  return impl_->grab_box(cl);
}

base::Status Duplication::Impl::grab_box(const Clip& cl) {
  Impl& m = *this;
  Connection& c = *m.conn;
  const size_t pitch = size_t(m.w) * 4;
  auto* base_at = reinterpret_cast<uint8_t*>(m.picture.info.shmaddr);
  const size_t left = size_t(cl.x - m.x), top = size_t(cl.y - m.y);
  uint8_t* at = base_at + top * pitch + left * 4;
  const size_t rest = m.picture.size - size_t(at - base_at);
  // Whole rows need no copy of ours: the server writes them where they belong. The
  // columns beside the rectangle keep what they held (beneath a marked window that is
  // the picture painted there, not the window).
  const Clip rows = clip_to_size(m.root, m.x, cl.y, m.w, cl.h);
  if (cl.w * kWholeRowsDen >= m.w * kWholeRowsNum && rows.w == m.w && !c.broken()) {
    Display* d = c.display();
    const int scr = c.screen();
    XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), unsigned(DefaultDepth(d, scr)), ZPixmap, nullptr,
                                  &m.picture.info, m.w, cl.h);
    if (img && size_t(img->bytes_per_line) == pitch && native_bgrx(*img)) {
      uint8_t* band = base_at + top * pitch;
      const size_t before = left * 4, after = (size_t(m.w) - left - cl.w) * 4;
      const size_t aside = before + after;
      uint8_t* keep = m.beside.data();
      if (aside && !(m.beside_of && m.beside_of->x == cl.x && m.beside_of->y == cl.y && m.beside_of->w == cl.w &&
                     m.beside_of->h == cl.h)) {
        m.beside.resize(aside * cl.h);
        keep = m.beside.data();
        for (uint32_t y = 0; y < cl.h; ++y, keep += aside) {
          std::memcpy(keep, band + y * pitch, before);
          std::memcpy(keep + before, band + y * pitch + pitch - after, after);
        }
      }
      m.beside_of = cl;
      img->data = reinterpret_cast<char*>(band);
      c.clear_error();
      Bool ok = XShmGetImage(d, c.root(), img, m.x, cl.y, AllPlanes);
      auto err = ok ? std::optional<std::string>{} : c.take_error();
      img->data = nullptr;
      XDestroyImage(img);
      keep = m.beside.data();
      for (uint32_t y = 0; aside && y < cl.h; ++y, keep += aside) {
        std::memcpy(band + y * pitch, keep, before);
        std::memcpy(band + y * pitch + pitch - after, keep + before, after);
      }
      if (!ok || err) return base::fail("XShmGetImage: " + err.value_or("failed"));
      show_beneath(c, at, pitch, cl.x, cl.y, cl.w, cl.h, true);
      return base::ok();
    }
    if (img) XDestroyImage(img);
  }
  m.beside_of.reset();
  // The way in grows by powers of two up to the area: a few attachments, not one per size.
  const size_t room = std::min(std::bit_ceil(size_t(cl.w) * cl.h * 4), size_t(m.w) * m.h * 4);
  if (auto st = m.seg.ensure(room); !st) return st;
  return grab_into(c, &m.seg, c.root(), cl.x, cl.y, cl.w, cl.h, at, rest, pitch, true);
}

std::span<const uint8_t> Duplication::picture() const {
  const Impl& m = *impl_;
  if (!m.whole) return {};
  return {reinterpret_cast<const uint8_t*>(m.picture.info.shmaddr), size_t(m.w) * m.h * 4};
}

base::Status Duplication::copy_out(const Rect& r, uint8_t* dst, size_t dst_len) const {
  const Impl& m = *impl_;
  if (auto st = checked_size(m.w, m.h, dst_len); !st) return st;
  if (r.left < 0 || r.top < 0 || r.right > int32_t(m.w) || r.bottom > int32_t(m.h) || r.left >= r.right ||
      r.top >= r.bottom)
    return base::fail("rectangle outside the output");
  const size_t pitch = size_t(m.w) * 4, at = size_t(r.top) * pitch + size_t(r.left) * 4;
  const auto* from = reinterpret_cast<const uint8_t*>(m.picture.info.shmaddr);
  // The picture's own layout (grabs of other layouts were converted on their way in).
  if (!convert_rows(from + at, m.picture.size - at, pitch, PixelLayout{}, uint32_t(r.right - r.left),
                    uint32_t(r.bottom - r.top), dst + at, dst_len - at, pitch, true))
    return base::fail("destination buffer too short");
  return base::ok();
}

base::Status Duplication::copy_all(uint8_t* dst, size_t dst_len) {
  Impl& m = *impl_;
  if (auto st = checked_size(m.w, m.h, dst_len); !st) return st;
  if (auto st = grab_all(); !st) return st;
  return copy_out({0, 0, int32_t(m.w), int32_t(m.h)}, dst, dst_len);
}

base::Status Duplication::copy_rect(const Rect& r, uint8_t* dst, size_t dst_len) {
  Impl& m = *impl_;
  if (auto st = checked_size(m.w, m.h, dst_len); !st) return st;
  if (auto st = grab_rect(r); !st) return st;
  return copy_out(r, dst, dst_len);
}

std::optional<PointerPos> query_pointer(Connection& c) {
  if (c.broken()) return std::nullopt;
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(c.display(), c.root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
  return PointerPos{rx, ry, true};
}

}  // namespace platform::x11
