/*
 * Lists the top-level windows of an X display, reads their properties and copies their pixels. The
 * ids from top_level_windows go into window_info and grab_window; the pid that window_info finds
 * can go into process_exe_name, which asks /proc and not the X server. Windows can vanish between
 * two requests, so the three functions that use the connection clear its error state first and
 * take the error after their requests.
 */
#include "platform/x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#undef Status  // Xlib macro; ours is base::Status
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/utf8.hpp"
#include "platform/x11_pixels.hpp"

namespace platform::x11 {
namespace {

Atom atom(Connection& c, const char* name) { return XInternAtom(c.display(), name, False); }

// Raw property bytes of 8, 16 or 32-bit items (32-bit items arrive as longs).
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;
  std::vector<unsigned long> longs;
};

// max_longs counts 32-bit units whatever the item format: the default of 65536 reads up to 262144
// bytes, and a longer value is cut there. A property of another type than the one asked for still
// gives a result, with its real type and format but no items, so a result does not mean there is
// data.
std::optional<Property> get_property(Connection& c, Window w, Atom name, Atom type = AnyPropertyType,
                                     long max_longs = 1 << 16) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.display(), w, name, 0, max_longs, False, type, &actual, &format, &n, &after, &data) !=
          Success ||
      actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  p.count = n;
  if (format == 8) {
    p.bytes.assign(data, data + n);
  } else if (format == 32) {
    auto* l = reinterpret_cast<unsigned long*>(data);
    p.longs.assign(l, l + n);
  } else if (format == 16) {
    auto* s = reinterpret_cast<unsigned short*>(data);
    for (unsigned long i = 0; i < n; ++i) p.longs.push_back(s[i]);
  }
  if (data) XFree(data);
  return p;
}

std::string clean_text(std::string_view s) {
  std::string out;
  for (char32_t cp : base::utf8_decode(s)) base::utf8_append(out, cp);
  return out;
}

// Latin-1 byte values are the code points themselves: 0xE9 becomes U+00E9 and is written as the
// two bytes C3 A9.
std::string latin1_to_utf8(const std::vector<unsigned char>& b) {
  std::string out;
  for (unsigned char ch : b) base::utf8_append(out, char32_t(ch));
  return out;
}

std::string title_of(Connection& c, Window w) {
  if (auto p = get_property(c, w, atom(c, "_NET_WM_NAME"), atom(c, "UTF8_STRING")); p && p->format == 8)
    return clean_text(std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
  if (auto p = get_property(c, w, XA_WM_NAME); p && p->format == 8) {
    if (p->type == XA_STRING) return latin1_to_utf8(p->bytes);
    return clean_text(std::string_view(reinterpret_cast<const char*>(p->bytes.data()), p->bytes.size()));
  }
  return {};
}

// Window managers put WM_STATE on the client windows they manage and not on their own frames,
// which is how the two are told apart.
bool has_wm_state(Connection& c, Window w) {
  Atom wm_state = atom(c, "WM_STATE");
  return get_property(c, w, wm_state, wm_state, 2).has_value();
}

}  // namespace

std::vector<uint64_t> top_level_windows(Connection& c) {
  std::vector<uint64_t> out;
  if (c.broken()) return out;
  Display* d = c.display();
  c.clear_error();
  for (const char* name : {"_NET_CLIENT_LIST_STACKING", "_NET_CLIENT_LIST"}) {
    // An empty list counts as no list, so the next name and then the window tree get their turn.
    if (auto p = get_property(c, c.root(), atom(c, name), XA_WINDOW); p && p->format == 32 && !p->longs.empty()) {
      out.assign(p->longs.begin(), p->longs.end());
      // The stacking list runs bottom to top.
      if (std::strcmp(name, "_NET_CLIENT_LIST_STACKING") == 0) std::reverse(out.begin(), out.end());
      return out;
    }
  }
  Window root_ret = 0, parent = 0;
  Window* kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, c.root(), &root_ret, &parent, &kids, &n)) return out;
  // XQueryTree returns children bottom to top, so counting down puts the topmost first; n = 3
  // visits 2, 1, 0, and n = 0 visits nothing.
  for (unsigned i = n; i-- > 0;) {
    Window w = kids[i];
    if (has_wm_state(c, w)) {
      out.push_back(w);
      continue;
    }
    // A frame of a window manager without the EWMH lists: the client is one level down.
    Window r2 = 0, p2 = 0;
    Window* inner = nullptr;
    unsigned m = 0;
    // Stays the child itself when nothing directly below it carries WM_STATE, as with a pop-up
    // that no window manager handles.
    Window found = w;
    if (XQueryTree(d, w, &r2, &p2, &inner, &m)) {
      for (unsigned j = 0; j < m; ++j)
        if (has_wm_state(c, inner[j])) {
          found = inner[j];
          break;
        }
      if (inner) XFree(inner);
    }
    out.push_back(found);
  }
  if (kids) XFree(kids);
  (void)c.take_error();  // windows that vanish meanwhile are simply missing
  return out;
}

std::optional<WindowInfo> window_info(Connection& c, uint64_t id) {
  if (c.broken() || id == 0) return std::nullopt;
  Display* d = c.display();
  Window w = Window(id);
  c.clear_error();
  XWindowAttributes a{};
  int ok = XGetWindowAttributes(d, w, &a);
  if (c.take_error() || !ok) return std::nullopt;
  WindowInfo info;
  info.id = id;
  info.viewable = a.map_state == IsViewable;
  info.width = a.width;
  info.height = a.height;
  Window child = 0;
  int rx = 0, ry = 0;
  // a.x and a.y are relative to the parent, often a window manager's frame, so the origin is
  // translated to the root: a client at (4, 24) in a borderless frame at (100, 50) gives (104,
  // 74).
  XTranslateCoordinates(d, w, c.root(), 0, 0, &rx, &ry, &child);
  info.x = rx;
  info.y = ry;
  info.title = title_of(c, w);
  if (auto p = get_property(c, w, atom(c, "_NET_WM_PID"), XA_CARDINAL, 1); p && !p->longs.empty())
    info.pid = uint32_t(p->longs[0]);
  Atom wm_state = atom(c, "WM_STATE");
  if (auto p = get_property(c, w, wm_state, wm_state, 2); p && !p->longs.empty())
    info.iconic = p->longs[0] == IconicState;
  if (auto p = get_property(c, w, atom(c, "_NET_WM_STATE"), XA_ATOM)) {
    Atom hidden = atom(c, "_NET_WM_STATE_HIDDEN"), above = atom(c, "_NET_WM_STATE_ABOVE");
    for (unsigned long v : p->longs) {
      if (v == hidden) info.iconic = true;
      if (v == above) info.topmost = true;
    }
  }
  Window owner = 0;
  if (XGetTransientForHint(d, w, &owner) && owner != 0 && owner != w) info.has_owner = true;
  info.tool = a.override_redirect;
  // A window may list several types in order of preference; one match anywhere is enough, and an
  // override-redirect window stays a tool whatever it lists.
  if (auto p = get_property(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
    for (const char* t : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_MENU",
                          "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_SPLASH",
                          "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP"}) {
      Atom ta = atom(c, t);
      if (std::find(p->longs.begin(), p->longs.end(), ta) != p->longs.end()) info.tool = true;
    }
  }
  if (c.take_error()) return std::nullopt;  // it went away while we looked
  return info;
}

base::Status grab_window(Connection& c, uint64_t id, uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len) {
  if (c.broken()) return base::fail("the X connection is broken");
  if (width == 0 || height == 0 || width > 32768 || height > 32768) return base::fail("bad size");
  if (size_t(width) * height * 4 > dst_len) return base::fail("destination buffer too short");
  Display* d = c.display();
  Window w = Window(id);
  c.clear_error();
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a) || c.take_error()) return base::fail("the window no longer exists");
  // XGetImage raises a BadMatch error for a window that is not viewable.
  if (a.map_state != IsViewable) return base::fail("the window is not shown");
  if (c.has_composite) {
    // Automatic redirection keeps the window on screen and gives it a picture of its own.
    XCompositeRedirectWindow(d, w, CompositeRedirectAutomatic);
    (void)c.take_error();  // another client may hold a manual redirection: the shown picture still serves
  }
  // XGetImage fails for a rectangle reaching outside the window, so only the overlap is fetched:
  // 800 x 600 asked of a 640 x 480 window fetches 640 x 480, while destination rows stay 3200
  // bytes apart and the rest keeps the zeros from memset.
  uint32_t gw = std::min<uint32_t>(width, uint32_t(std::max(a.width, 0)));
  uint32_t gh = std::min<uint32_t>(height, uint32_t(std::max(a.height, 0)));
  size_t pitch = size_t(width) * 4;
  if (gw != width || gh != height) std::memset(dst, 0, pitch * height);
  if (gw == 0 || gh == 0) return base::ok();
  XImage* img = XGetImage(d, w, 0, 0, gw, gh, AllPlanes, ZPixmap);
  if (!img) return base::fail("XGetImage: " + c.take_error().value_or("no image"));
  PixelLayout l = layout_of(*img);
  bool okc = convert_rows(reinterpret_cast<uint8_t*>(img->data), size_t(img->bytes_per_line) * gh,
                          size_t(img->bytes_per_line), l, gw, gh, dst, dst_len, pitch, true);
  // Freed before the result is looked at, so both ways out release the image.
  XDestroyImage(img);
  if (!okc) return base::fail("unsupported pixel format");
  return base::ok();
}

std::string process_exe_name(uint32_t pid) {
  if (pid == 0) return {};
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, size_t(n));
  constexpr std::string_view deleted = " (deleted)";
  // Linux appends this mark once the running file has been unlinked, for instance by an update;
  // "/opt/app/viewer (deleted)" becomes "/opt/app/viewer".
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  std::string name = std::filesystem::path(path).filename().string();
  size_t dot = name.rfind('.');
  // Cuts at the last dot only, and not at a leading one: a.tar.gz gives a.tar, .tool stays .tool.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return clean_text(name);
}

}  // namespace platform::x11
