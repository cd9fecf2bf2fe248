/*
 * Finds another process's window, raises it, and answers questions about monitors and our own GLFW
 * window. The lookups and the raising each open their own X connection for the call, while the
 * GLFW helpers use the display GLFW already holds. A caller would normally pass the id from
 * window_of_pid to bring_to_front.
 */
#include "platform/window_front.hpp"

#include "platform/x11_display.hpp"
#include "platform/x11_monitors.hpp"
#include "platform/x11_windows.hpp"

// Last: Xlib's macros clash with the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform {
namespace {

bool wm_supports(Display* d, Window root, Atom wanted) {
  Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = false;
  if (XGetWindowProperty(d, root, supported, 0, 4096, False, XA_ATOM, &type, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* atoms = reinterpret_cast<Atom*>(data);
    // Format 32 data arrives as an array of longs, the size of Atom, so it can be indexed
    // directly.
    for (unsigned long i = 0; i < n; ++i) found = found || atoms[i] == wanted;
  }
  if (data) XFree(data);
  return found;
}

bool usable(const x11::WindowInfo& w, uint32_t pid) {
  return w.pid == pid && (w.viewable || w.iconic) && !w.has_owner && !w.title.empty();
}

}  // namespace

std::optional<uint64_t> window_of_pid(uint32_t pid, uint64_t known) {
  auto c = x11::Connection::open();
  if (!c) return std::nullopt;
  if (known) {
    // A remembered window needs only the right pid, not the other tests of usable(), so it is kept
    // even while hidden or untitled. This also avoids switching between several windows of one
    // process.
    if (auto w = x11::window_info(**c, known); w && w->pid == pid) return known;
  }
  for (uint64_t id : x11::top_level_windows(**c)) {
    if (auto w = x11::window_info(**c, id); w && usable(*w, pid)) return id;
  }
  return std::nullopt;
}

bool bring_to_front(uint64_t window) {
  auto c = x11::Connection::open();
  if (!c) return false;
  Display* d = (*c)->display();
  Window root = Window((*c)->root());
  Window w = Window(window);
  Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  if (wm_supports(d, root, active)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // a pager-like source: the request comes from the user
    e.xclient.data.l[1] = CurrentTime;
    XMapRaised(d, w);
    // Window managers listen on the root window with these masks; sent to the window itself, the
    // request would not reach them.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XMapRaised(d, w);
    // The map request must reach the server before the focus request, since focusing a window that
    // is not viewable is a BadMatch error.
    XSync(d, False);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
  }
  return !(*c)->take_error();
}

uint64_t native_window_id(GLFWwindow* window) { return window ? uint64_t(glfwGetX11Window(window)) : 0; }

std::optional<ScreenArea> primary_monitor_area() {
  auto c = x11::Connection::open();
  if (!c) return std::nullopt;
  auto monitors = x11::list_monitors(**c);
  if (!monitors || monitors->empty()) return std::nullopt;
  // The first monitor stands in unless one is marked primary.
  const x11::Monitor* chosen = &monitors->front();
  for (const auto& m : *monitors)
    if (m.primary) chosen = &m;
  return ScreenArea{chosen->x, chosen->y, chosen->width, chosen->height};
}

bool native_window_gone(GLFWwindow* window) {
  Display* d = glfwGetX11Display();
  Window w = window ? glfwGetX11Window(window) : None;
  if (!d || w == None) return false;
  // The BadWindow of a destroyed window is the answer here, not a fault to report.
  auto old = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes a{};
  // This call waits for the server's reply, so a BadWindow error reaches the temporary handler
  // before the old one is restored.
  bool gone = XGetWindowAttributes(d, w, &a) == 0;
  XSetErrorHandler(old);
  return gone;
}

}  // namespace platform
