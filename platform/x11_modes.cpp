/*
 * Lists the outputs that drive a CRTC with their current and offered sizes, and switches one of
 * them to another size through XRandR. Both entry points open a Conn for the one call and take
 * their outputs from attached(), so an index from the listing means the same output in
 * x11_apply_mode as long as the layout has not changed in between. A mode change finds the mode
 * id, works out the screen size needed afterwards, and sets both under a server grab.
 */
#include "platform/x11_modes.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#undef Status  // Xlib macro; ours is base::Status

#include <algorithm>
#include <memory>

#include "platform/x11_link.hpp"

namespace platform {
namespace {

// Owns the connection and the resources, and frees the resources first. res is still null when
// connect() gives up early.
struct Conn {
  Display* d = nullptr;
  XRRScreenResources* res = nullptr;
  ~Conn() {
    if (res) XRRFreeScreenResources(res);
    x11link::close(d);
  }
};

struct Attached {
  RROutput output;
  RRCrtc crtc;
  std::string name;
};

Result<std::unique_ptr<Conn>> connect(const std::string& display) {
  auto d = x11link::open(display);
  if (!d) return base::fail(std::move(d.error()).with_context("display modes"));
  auto c = std::make_unique<Conn>();
  c->d = *d;
  int ev = 0, err = 0;
  if (!XRRQueryExtension(c->d, &ev, &err)) return base::fail("display modes: the X server has no RANDR extension");
  // The Current variant returns what the server already knows and does not probe the monitors,
  // which can be slow.
  c->res = XRRGetScreenResourcesCurrent(c->d, DefaultRootWindow(c->d));
  if (!c->res) return base::fail("display modes: no screen resources");
  return c;
}

// Outputs name their modes by id only; the sizes are in the screen resources. Null for an id that
// is not there, and the callers skip such a mode.
const XRRModeInfo* mode_info(XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == id) return &res->modes[i];
  }
  return nullptr;
}

// Puts the primary output first and keeps the server's order for the rest: A, B, C with B primary
// gives B, A, C. An output whose connection state is unknown counts too, if it has a CRTC.
std::vector<Attached> attached(Conn& c) {
  std::vector<Attached> out;
  RROutput primary = XRRGetOutputPrimary(c.d, DefaultRootWindow(c.d));
  for (int i = 0; i < c.res->noutput; ++i) {
    XRROutputInfo* info = XRRGetOutputInfo(c.d, c.res, c.res->outputs[i]);
    if (!info) continue;
    if (info->crtc != None && info->connection != RR_Disconnected) {
      Attached a{c.res->outputs[i], info->crtc, std::string(info->name, static_cast<size_t>(info->nameLen))};
      if (a.output == primary) {
        out.insert(out.begin(), a);
      } else {
        out.push_back(a);
      }
    }
    XRRFreeOutputInfo(info);
  }
  return out;
}

}  // namespace

Result<std::vector<AttachedOutput>> x11_attached_outputs(const std::string& display) {
  auto c = connect(display);
  if (!c) return base::fail(c.error());
  std::vector<AttachedOutput> out;
  for (const auto& a : attached(**c)) {
    AttachedOutput o;
    o.name = a.name;
    // When the CRTC cannot be read, the output is still listed with a current size of 0 x 0, so
    // the indexes stay in step with x11_apply_mode.
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo((*c)->d, (*c)->res, a.crtc)) {
      o.current = {crtc->width, crtc->height};
      XRRFreeCrtcInfo(crtc);
    }
    if (XRROutputInfo* info = XRRGetOutputInfo((*c)->d, (*c)->res, a.output)) {
      for (int m = 0; m < info->nmode; ++m) {
        if (const XRRModeInfo* mi = mode_info((*c)->res, info->modes[m])) o.modes.push_back({mi->width, mi->height});
      }
      XRRFreeOutputInfo(info);
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<void, ModeChangeError> x11_apply_mode(size_t index, uint32_t w, uint32_t h,
                                                    const std::string& display) {
  auto c = connect(display);
  if (!c) return std::unexpected(ModeChangeError{-1, c.error().text()});
  Conn& conn = **c;
  auto list = attached(conn);
  if (index >= list.size()) return std::unexpected(ModeChangeError{-1, "no such output"});
  const Attached& a = list[index];
  XRROutputInfo* info = XRRGetOutputInfo(conn.d, conn.res, a.output);
  if (!info) return std::unexpected(ModeChangeError{-1, "output vanished"});
  RRMode chosen = None;
  for (int m = 0; m < info->nmode && chosen == None; ++m) {
    const XRRModeInfo* mi = mode_info(conn.res, info->modes[m]);
    if (mi && mi->width == w && mi->height == h) chosen = mi->id;
  }
  XRRFreeOutputInfo(info);
  if (chosen == None) return std::unexpected(ModeChangeError{-2, "mode not offered"});

  XRRCrtcInfo* crtc = XRRGetCrtcInfo(conn.d, conn.res, a.crtc);
  if (!crtc) return std::unexpected(ModeChangeError{-1, "crtc unreadable"});
  // The screen must hold every CRTC: grow it before, shrink it after.
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  XRRGetScreenSizeRange(conn.d, DefaultRootWindow(conn.d), &min_w, &min_h, &max_w, &max_h);
  // The right and bottom edge of this CRTC with its new size at its present position, in 64 bits
  // so the sum cannot overflow. At x = 1920 with w = 2560 the screen must be 4480 wide.
  int64_t need_w = crtc->x + static_cast<int64_t>(w), need_h = crtc->y + static_cast<int64_t>(h);
  for (int i = 0; i < conn.res->ncrtc; ++i) {
    // Left out because it already counts with its new size; its old size must not keep the screen
    // large.
    if (conn.res->crtcs[i] == a.crtc) continue;
    if (XRRCrtcInfo* o = XRRGetCrtcInfo(conn.d, conn.res, conn.res->crtcs[i])) {
      // A disabled CRTC takes no room on the screen.
      if (o->mode != None) {
        need_w = std::max<int64_t>(need_w, o->x + static_cast<int64_t>(o->width));
        need_h = std::max<int64_t>(need_h, o->y + static_cast<int64_t>(o->height));
      }
      XRRFreeCrtcInfo(o);
    }
  }
  // Checked before anything is changed, so this return leaves the layout as it was.
  if (need_w > max_w || need_h > max_h) {
    XRRFreeCrtcInfo(crtc);
    return std::unexpected(ModeChangeError{-2, "larger than the screen allows"});
  }
  int s = DefaultScreen(conn.d);
  int cur_w = DisplayWidth(conn.d, s), cur_h = DisplayHeight(conn.d, s);
  // Other clients' requests wait until the ungrab, so none is handled while the screen has its
  // in-between size.
  XGrabServer(conn.d);
  // Takes the larger of old and new on each axis, as the CRTC still shows its old mode. With one
  // monitor going from 1920x1080 to 1280x1440, the screen is 1920x1440 first and 1280x1440 after
  // the CRTC change.
  if (need_w > cur_w || need_h > cur_h) {
    XRRSetScreenSize(conn.d, DefaultRootWindow(conn.d), std::max<int>(cur_w, need_w), std::max<int>(cur_h, need_h),
                     DisplayWidthMM(conn.d, s), DisplayHeightMM(conn.d, s));
  }
  RROutput out = a.output;
  int st = XRRSetCrtcConfig(conn.d, conn.res, a.crtc, CurrentTime, crtc->x, crtc->y, chosen, crtc->rotation,
                               &out, 1);
  // Skipped after a refusal, when the old mode still needs its room. The server's minimum bounds
  // the size from below.
  if (st == RRSetConfigSuccess && (need_w != cur_w || need_h != cur_h)) {
    XRRSetScreenSize(conn.d, DefaultRootWindow(conn.d), static_cast<int>(std::max<int64_t>(need_w, min_w)),
                     static_cast<int>(std::max<int64_t>(need_h, min_h)), DisplayWidthMM(conn.d, s),
                     DisplayHeightMM(conn.d, s));
  }
  XUngrabServer(conn.d);
  // The ungrab is only buffered until now; this sends it and waits until the server has handled
  // it.
  XSync(conn.d, False);
  XRRFreeCrtcInfo(crtc);
  if (st != RRSetConfigSuccess) return std::unexpected(ModeChangeError{-1, "server refused the mode"});
  return {};
}

}  // namespace platform
