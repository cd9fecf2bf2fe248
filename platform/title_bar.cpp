#include "platform/title_bar.hpp"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstring>
#include <mutex>

namespace window {

namespace {

std::mutex mu;
Display* dpy = nullptr;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool is_ours(Display* d, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool ours = false;
  if (XGetWindowProperty(d, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) == Success &&
      data && n == 1 && format == 32) {
    ours = uint32_t(*reinterpret_cast<unsigned long*>(data)) == uint32_t(::getpid());
  }
  if (data) XFree(data);
  return ours;
}

}  // namespace

int apply_title_bar_colors(bool dark) {
  std::lock_guard lk(mu);
  if (!dpy) dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  auto old = XSetErrorHandler(ignore_errors);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  Atom variant = XInternAtom(dpy, "_GTK_THEME_VARIANT", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  int done = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
    const char* value = dark ? "dark" : "light";
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      if (!is_ours(dpy, children[i], pid_atom)) continue;
      XChangeProperty(dpy, children[i], variant, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(value), int(std::strlen(value)));
      ++done;
    }
    if (children) XFree(children);
  }
  XSync(dpy, False);
  XSetErrorHandler(old);
  return done;
}

}  // namespace window
