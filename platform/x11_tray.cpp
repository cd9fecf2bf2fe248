/*
 * Puts an icon into the desktop's system tray and draws its picture, tooltip and menu with plain
 * Xlib. `add` finds the tray through the selection it owns, asks it to dock the icon window and
 * waits briefly for the reparenting that confirms it. `pump` is where the state moves: it handles
 * docking, resizing, repainting and the loss of the tray, and hands clicks to the caller, so it
 * must be called regularly. After a lost tray, a ManagerAppeared event tells the caller that `add`
 * is worth another try. `run_menu` reads the same connection itself while its menu is open.
 */
#include "platform/x11_tray.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#undef Status  // Xlib macro; ours is base::Status

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/x11_link.hpp"

namespace platform {
namespace {

using steady = std::chrono::steady_clock;

constexpr long kRequestDock = 0;
constexpr long kXembedMapped = 1;
constexpr int kMenuRow = 22, kMenuSeparator = 7, kMenuWidth = 220, kTipPad = 4;

// XPending comes before poll because it flushes buffered requests and sees events Xlib has already
// read, for which the socket would no longer turn readable. A negative wait counts as 0; passed on
// to poll it would mean waiting for ever.
bool wait_readable(Display* d, std::chrono::milliseconds wait) {
  if (x11link::broken(d)) {
    // The server is gone and its socket reads as ready for ever: just the wait.
    std::this_thread::sleep_for(wait);
    return false;
  }
  if (XPending(d) > 0) return true;
  pollfd p{ConnectionNumber(d), POLLIN, 0};
  return poll(&p, 1, int(std::max<long long>(0, wait.count()))) > 0;
}

}  // namespace

struct X11TrayIcon::Impl {
  Display* d = nullptr;
  int screen = 0;
  // `manager` is the tray window being watched, `requested_to` the one that last got a dock
  // request. When they differ, the new tray has not been asked yet.
  Window root = 0, icon = 0, manager = 0, tip = 0, requested_to = 0;
  // Set by the X11TrayIcon constructor; pump_for needs it to run the owner's pump().
  X11TrayIcon* owner = nullptr;
  Atom selection = 0, opcode = 0, manager_atom = 0, xembed_info = 0, net_wm_name = 0, utf8 = 0;
  GC gc = nullptr;
  XFontSet fonts = nullptr;
  bool docked = false, requested = false, tip_shown = false;
  // Only a first guess; the tray's ConfigureNotify replaces it with the real size.
  int width = 22, height = 22;
  TrayPicture picture;
  std::string tooltip;

  ~Impl() {
    if (tip) XDestroyWindow(d, tip);
    if (icon) XDestroyWindow(d, icon);
    if (gc) XFreeGC(d, gc);
    if (fonts) XFreeFontSet(d, fonts);
    if (d) x11link::close(d);
  }

  // Looks up the present tray and starts watching it when it has changed. Returns 0 when no tray
  // owns the selection.
  Window find_manager() {
    Window w = XGetSelectionOwner(d, selection);
    if (w != manager) {
      manager = w;
      // Its end takes the icon along; the destroy notice says so.
      if (w) XSelectInput(d, w, StructureNotifyMask);
    }
    return w;
  }

  // Handles events until the icon is docked or `limit` has passed; other events
  // (clicks) are kept for the caller's pump.
  void pump_for(std::chrono::milliseconds limit) {
    auto end = steady::now() + limit;
    // Taken out first because pump() does not wait when it finds kept events. New ones are
    // appended behind them, so the caller later gets all in order.
    std::vector<TrayEvent> kept = std::move(pending);
    pending.clear();
    while (!docked && steady::now() < end) {
      // Short slices, so that `docked`, set inside pump() by the ReparentNotify, is looked at
      // again soon.
      for (auto& e : owner->pump(std::chrono::milliseconds(50))) kept.push_back(e);
    }
    pending = std::move(kept);
  }
  std::vector<TrayEvent> pending;

  // Makes the icon window but leaves it unmapped; pump() maps it once the tray has taken it, so it
  // does not show up loose on the desktop.
  void make_icon() {
    XSetWindowAttributes a{};
    a.background_pixmap = ParentRelative;
    a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                   LeaveWindowMask;
    icon = XCreateWindow(d, root, 0, 0, unsigned(width), unsigned(height), 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWBackPixmap | CWEventMask, &a);
    // The XEMBED version and flags; the flag tells the tray that the icon wants to be visible.
    // Format 32 data is passed as longs.
    long info[2] = {0, kXembedMapped};
    XChangeProperty(d, icon, xembed_info, xembed_info, 32, PropModeReplace, reinterpret_cast<unsigned char*>(info), 2);
    // Trays size the socket from these hints; without them an icon may get one pixel of width.
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.base_width = width;
    hints.min_height = hints.base_height = height;
    XSetWMNormalHints(d, icon, &hints);
    XClassHint cls{const_cast<char*>("ondara-tray"), const_cast<char*>("Ondara")};
    XSetClassHint(d, icon, &cls);
    set_title();
  }

  void set_title() {
    if (!icon) return;
    XChangeProperty(d, icon, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tooltip.data()), int(tooltip.size()));
    XStoreName(d, icon, tooltip.c_str());
  }

  void draw() {
    if (!icon || width <= 0 || height <= 0) return;
    XClearWindow(d, icon);
    // Nearest-neighbour scaling into the size the tray gave us; transparent
    // pixels stay the tray's own background (ParentRelative).
    int side = std::min(width, height), ox = (width - side) / 2, oy = (height - side) / 2;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        uint32_t px = picture.argb[size_t(y * TrayPicture::kSize / side) * TrayPicture::kSize +
                                  size_t(x * TrayPicture::kSize / side)];
        // Only alpha 0 is left out; any other alpha is painted as a solid colour, since there is
        // no blending here. The XClearWindow above removes the old picture from the pixels skipped
        // now.
        if ((px >> 24) == 0) continue;
        XSetForeground(d, gc, px & 0xFFFFFFu);
        XDrawPoint(d, icon, gc, ox + x, oy + y);
      }
    }
    XFlush(d);
  }

  void draw_text(Window w, int x, int y, const std::string& text, unsigned long colour) {
    XSetForeground(d, gc, colour);
    if (fonts) {
      Xutf8DrawString(d, w, fonts, gc, x, y, text.data(), int(text.size()));
    } else {
      XDrawString(d, w, gc, x, y, text.data(), int(text.size()));
    }
  }

  // Opens a new tooltip window near the given root position, closing an old one first so that
  // there is one at most. The text is painted later, when the Expose reaches paint_tip().
  void show_tip(int x, int y) {
    hide_tip();
    if (tooltip.empty()) return;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = tooltip.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(tooltip.substr(start, nl - start));
    lines.push_back(tooltip.substr(start));
    int w = 0;
    // An estimate of 7 pixels a byte, not a measurement. Two lines, the longer of 20 bytes, give
    // 140 + 8 = 148 by 32 + 8 = 40.
    for (const auto& l : lines) w = std::max(w, int(l.size()) * 7);
    int h = int(lines.size()) * 16 + 2 * kTipPad;
    w += 2 * kTipPad;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0xFFFFE1;
    a.border_pixel = 0;
    int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
    // Below the pointer, or above it when the bottom edge is in the way: on a 1080 high screen, y
    // = 1070 and h = 40 would end at 1134, so the tip goes to 1022.
    int px = std::clamp(x, 0, std::max(0, sw - w)), py = y + 24 + h > sh ? y - h - 8 : y + 24;
    tip = XCreateWindow(d, root, px, py, unsigned(w), unsigned(h), 1, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    XStoreName(d, tip, "Ondara tooltip");
    // Selected before mapping, or the first Expose would be missed and the tip stay blank.
    XSelectInput(d, tip, ExposureMask);
    XMapRaised(d, tip);
    tip_shown = true;
    XFlush(d);
  }

  // Splits the text as show_tip() did and steps the same 16 pixels a line, so the two must be
  // changed together.
  void paint_tip() {
    if (!tip) return;
    int y = kTipPad + 12;
    size_t start = 0;
    for (;;) {
      size_t nl = tooltip.find('\n', start);
      draw_text(tip, kTipPad, y, tooltip.substr(start, nl == std::string::npos ? nl : nl - start), 0x000000);
      if (nl == std::string::npos) break;
      start = nl + 1;
      y += 16;
    }
  }

  void hide_tip() {
    if (tip) XDestroyWindow(d, tip);
    tip = 0;
    tip_shown = false;
  }

  // Clears the request state as well, so that the next add() sends a new request. `manager` stays,
  // as the tray may still be there and watched.
  void drop_icon() {
    hide_tip();
    if (icon) XDestroyWindow(d, icon);
    icon = 0;
    docked = requested = false;
    requested_to = 0;
  }
};

X11TrayIcon::X11TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
X11TrayIcon::~X11TrayIcon() = default;

Result<std::unique_ptr<X11TrayIcon>> X11TrayIcon::open(const std::string& display) {
  auto d = x11link::open(display);
  if (!d) return base::fail(d.error());
  auto impl = std::make_unique<Impl>();
  impl->d = *d;
  impl->screen = DefaultScreen(impl->d);
  impl->root = RootWindow(impl->d, impl->screen);
  // Each screen has its own tray selection: screen 0 uses _NET_SYSTEM_TRAY_S0.
  std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(impl->screen);
  impl->selection = XInternAtom(impl->d, sel.c_str(), False);
  impl->opcode = XInternAtom(impl->d, "_NET_SYSTEM_TRAY_OPCODE", False);
  impl->manager_atom = XInternAtom(impl->d, "MANAGER", False);
  impl->xembed_info = XInternAtom(impl->d, "_XEMBED_INFO", False);
  impl->net_wm_name = XInternAtom(impl->d, "_NET_WM_NAME", False);
  impl->utf8 = XInternAtom(impl->d, "UTF8_STRING", False);
  impl->gc = XCreateGC(impl->d, impl->root, 0, nullptr);
  char** missing = nullptr;
  int missing_count = 0;
  char* def = nullptr;
  // The result may be null, in which case draw_text() uses the plain core font. The list of
  // missing character sets belongs to the caller and is freed.
  impl->fonts = XCreateFontSet(impl->d, "-*-*-medium-r-*-*-13-*-*-*-*-*-*-*,fixed", &missing, &missing_count, &def);
  if (missing) XFreeStringList(missing);
  // A manager that appears later announces itself on the root window.
  XSelectInput(impl->d, impl->root, StructureNotifyMask);
  return std::unique_ptr<X11TrayIcon>(new X11TrayIcon(std::move(impl)));
}

// False means there is no tray or it has not taken the icon yet; calling again later is fine. The
// picture is stored before the wait because the first Expose may already arrive, and draw from it,
// during that wait.
bool X11TrayIcon::add(const TrayPicture& picture, const std::string& tooltip) {
  Impl& m = *impl_;
  m.picture = picture;
  m.tooltip = tooltip;
  if (m.docked) return modify(picture, tooltip);
  Window mgr = m.find_manager();
  if (!mgr) return false;
  if (!m.icon) m.make_icon();
  m.set_title();
  // One request per manager: a slow tray that has not taken the icon yet gets no second one.
  if (m.requested && m.requested_to == mgr) {
    m.pump_for(std::chrono::milliseconds(200));
    return m.docked;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = mgr;
  ev.xclient.message_type = m.opcode;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kRequestDock;
  ev.xclient.data.l[2] = long(m.icon);
  // With an empty event mask the message goes to the client that created the window, which is the
  // tray.
  XSendEvent(m.d, mgr, False, NoEventMask, &ev);
  XSync(m.d, False);
  // Noted before the wait: should the tray vanish during it, pump() clears both again, and setting
  // them afterwards would undo that.
  m.requested = true;
  m.requested_to = mgr;
  // The manager reparents the icon when it takes it; wait a moment for that.
  m.pump_for(std::chrono::milliseconds(1500));
  return m.docked;
}

bool X11TrayIcon::modify(const TrayPicture& picture, const std::string& tooltip) {
  Impl& m = *impl_;
  if (!m.docked) return false;
  bool title_changed = tooltip != m.tooltip;
  m.picture = picture;
  m.tooltip = tooltip;
  if (title_changed) {
    m.set_title();
    if (m.tip) {
      m.hide_tip();
      Window r, c;
      int rx = 0, ry = 0, wx, wy;
      unsigned mask;
      // The caller gives no position, so the pointer is asked for one and the tip reopened there
      // with the new text and size.
      XQueryPointer(m.d, m.icon, &r, &c, &rx, &ry, &wx, &wy, &mask);
      m.show_tip(rx, ry);
    }
  }
  // A new picture causes no Expose by itself, so it is painted here.
  m.draw();
  return m.docked;
}

// The connection and the watch on the tray stay, so add() can bring the icon back. The
// DestroyNotify that follows matches nothing, as `icon` is 0 by then.
void X11TrayIcon::remove() {
  impl_->drop_icon();
  XFlush(impl_->d);
}

bool X11TrayIcon::docked() const { return impl_->docked; }

std::vector<TrayEvent> X11TrayIcon::pump(std::chrono::milliseconds wait) {
  Impl& m = *impl_;
  std::vector<TrayEvent> out = std::move(m.pending);
  m.pending.clear();
  // Events kept from an earlier wait are due now, so the queue is only glanced at.
  if (!out.empty()) wait = std::chrono::milliseconds(0);
  if (!wait_readable(m.d, wait)) return out;
  while (XPending(m.d) > 0) {
    XEvent ev;
    XNextEvent(m.d, &ev);
    switch (ev.type) {
      case ClientMessage:
        // Managers of other selections announce themselves with the same message; the second data
        // field tells which selection it is.
        if (ev.xclient.window == m.root && Atom(ev.xclient.message_type) == m.manager_atom &&
            Atom(ev.xclient.data.l[1]) == m.selection) {
          m.find_manager();
          out.push_back({TrayEventKind::ManagerAppeared, 0, 0});
        }
        break;
      case ReparentNotify:
        if (ev.xreparent.window == m.icon) {
          // Any parent but the root counts as the tray. A move back to the root, as happens when
          // the tray goes away, clears the flag.
          m.docked = ev.xreparent.parent != m.root;
          if (m.docked) XMapWindow(m.d, m.icon);
        }
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window == m.icon) {
          m.width = ev.xconfigure.width;
          m.height = ev.xconfigure.height;
        }
        break;
      case DestroyNotify:
        // The tray took the icon window down with it, so only the state is left to clear. In the
        // branch for the manager the icon may still exist, and drop_icon() destroys it.
        if (ev.xdestroywindow.window == m.icon) {
          m.icon = 0;
          m.docked = m.requested = false;
          m.requested_to = 0;
          m.hide_tip();
        } else if (ev.xdestroywindow.window == m.manager) {
          // The icon may survive on the root window (save set): start over.
          m.manager = 0;
          m.drop_icon();
        }
        break;
      case Expose:
        if (ev.xexpose.count != 0) break;
        if (ev.xexpose.window == m.icon) m.draw();
        if (ev.xexpose.window == m.tip) m.paint_tip();
        break;
      case EnterNotify:
        if (ev.xcrossing.window == m.icon) m.show_tip(ev.xcrossing.x_root, ev.xcrossing.y_root);
        break;
      case LeaveNotify:
        if (ev.xcrossing.window == m.icon) m.hide_tip();
        break;
      case ButtonRelease:
        if (ev.xbutton.window != m.icon) break;
        m.hide_tip();
        // Clicks count on release and carry root coordinates, which is what run_menu() takes as
        // its position.
        if (ev.xbutton.button == Button1) out.push_back({TrayEventKind::LeftClick, ev.xbutton.x_root, ev.xbutton.y_root});
        if (ev.xbutton.button == Button3)
          out.push_back({TrayEventKind::RightClick, ev.xbutton.x_root, ev.xbutton.y_root});
        break;
      default:
        break;
    }
  }
  return out;
}

// Blocks until a choice, a dismissal, the time limit or a broken connection; all but the first
// return nothing.
std::optional<int> X11TrayIcon::run_menu(const std::vector<TrayMenuItem>& items, int x, int y,
                                         std::chrono::milliseconds limit) {
  Impl& m = *impl_;
  m.hide_tip();
  int h = 4;
  std::vector<std::pair<int, int>> rows;  // top, height
  for (const auto& it : items) {
    // Command 0 marks a separator, so no real item can use it. An item, a separator and an item
    // get tops 4, 26 and 33, and with the lower margin h comes to 59.
    int rh = it.command == 0 ? kMenuSeparator : kMenuRow;
    rows.push_back({h, rh});
    h += rh;
  }
  h += 4;
  int sw = DisplayWidth(m.d, m.screen), sh = DisplayHeight(m.d, m.screen);
  // The menu opens upwards, with its lower edge at y, and is pushed back onto the screen where it
  // would stick out.
  int px = std::clamp(x, 0, std::max(0, sw - kMenuWidth)), py = std::clamp(y - h, 0, std::max(0, sh - h));
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0xF2F2F2;
  a.border_pixel = 0x808080;
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
  Window w = XCreateWindow(m.d, m.root, px, py, kMenuWidth, unsigned(h), 1, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
  XStoreName(m.d, w, "Ondara tray menu");
  XMapRaised(m.d, w);
  XSync(m.d, False);
  int hover = -1;
  // Gives -1 for separators, greyed items and the margins, so that neither the highlight nor a
  // click can land on them.
  auto row_at = [&](int ry) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (ry >= rows[i].first && ry < rows[i].first + rows[i].second && items[i].command != 0 && !items[i].greyed)
        return int(i);
    return -1;
  };
  auto paint = [&] {
    XClearWindow(m.d, w);
    for (size_t i = 0; i < items.size(); ++i) {
      auto [top, rh] = rows[i];
      if (items[i].command == 0) {
        XSetForeground(m.d, m.gc, 0xC0C0C0);
        XDrawLine(m.d, w, m.gc, 6, top + rh / 2, kMenuWidth - 6, top + rh / 2);
        continue;
      }
      // The highlight is filled before the text, which it would otherwise cover.
      if (int(i) == hover) {
        XSetForeground(m.d, m.gc, 0x2F86FF);
        XFillRectangle(m.d, w, m.gc, 2, top, kMenuWidth - 4, unsigned(rh));
      }
      unsigned long colour = items[i].greyed ? 0x909090 : (int(i) == hover ? 0xFFFFFF : 0x000000);
      if (items[i].checked) m.draw_text(w, 8, top + 15, "\xE2\x9C\x93", colour);
      m.draw_text(w, 26, top + 15, items[i].text, colour);
    }
    XFlush(m.d);
  };
  // The pointer belongs to the menu until it closes: a click elsewhere dismisses it.
  bool grabbed = false;
  // A grab fails while another client holds the pointer or the window is not viewable yet, hence
  // the repeated tries. Without one the menu still works, but clicks elsewhere may not reach it,
  // and the time limit closes it.
  for (int i = 0; i < 20 && !grabbed; ++i) {
    grabbed = XGrabPointer(m.d, w, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                           GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    if (!grabbed) wait_readable(m.d, std::chrono::milliseconds(10));
  }
  std::optional<int> chosen;
  std::vector<XEvent> deferred;
  bool done = false, pressed_inside = false;
  auto end = steady::now() + limit;
  while (!done && steady::now() < end && !x11link::broken(m.d)) {
    // Slices of at most 100 ms, so that the limit and a broken connection are noticed without any
    // event.
    if (!wait_readable(m.d, std::chrono::milliseconds(100))) continue;
    while (XPending(m.d) > 0 && !done) {
      XEvent ev;
      XNextEvent(m.d, &ev);
      if (ev.type == Expose && ev.xexpose.window == w) {
        paint();
      } else if (ev.type == MotionNotify) {
        // Root coordinates less the menu's position, as an event may have been reported against
        // another window, such as the icon.
        int wx = ev.xmotion.x_root - px, wy = ev.xmotion.y_root - py;
        int now = wx >= 0 && wx < kMenuWidth ? row_at(wy) : -1;
        if (now != hover) {
          hover = now;
          paint();
        }
      } else if (ev.type == ButtonPress) {
        int wx = ev.xbutton.x_root - px, wy = ev.xbutton.y_root - py;
        pressed_inside = wx >= 0 && wx < kMenuWidth && wy >= 0 && wy < h;
        if (!pressed_inside) done = true;
      } else if (ev.type == ButtonRelease) {
        int wx = ev.xbutton.x_root - px, wy = ev.xbutton.y_root - py;
        bool inside = wx >= 0 && wx < kMenuWidth && wy >= 0 && wy < h;
        // The release of the click that opened the menu arrives before any press.
        if (!inside && !pressed_inside) continue;
        if (inside) {
          int r = row_at(wy);
          if (r >= 0) chosen = items[size_t(r)].command;
          if (r < 0) continue;  // a separator or a greyed item keeps the menu open
        }
        done = true;
      } else if (ev.type == ReparentNotify || ev.type == DestroyNotify || ev.type == ConfigureNotify ||
                 ev.type == ClientMessage) {
        // Tray events while the menu is open: kept for the normal pump.
        deferred.push_back(ev);
      }
    }
  }
  if (grabbed) XUngrabPointer(m.d, CurrentTime);
  XDestroyWindow(m.d, w);
  // XPutBackEvent puts an event at the head of the queue, so going backwards restores the order:
  // of A and B, B goes in first, then A before it.
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) XPutBackEvent(m.d, &*it);
  XFlush(m.d);
  return chosen;
}

}  // namespace platform
