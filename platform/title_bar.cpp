/*
 * Writes a dark or light hint into the process's own visible X11 windows, found by walking the
 * window tree from the root and comparing process id properties. One display connection, opened on
 * first use and then kept, serves later calls under a mutex. X errors are ignored during the walk,
 * because other programs' windows can vanish between being listed and being touched.
 */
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
    // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, so the value is read as
    // one and then narrowed.
    ours = uint32_t(*reinterpret_cast<unsigned long*>(data)) == uint32_t(::getpid());
  }
  if (data) XFree(data);
  return ours;
}

// Under a window manager a top-level window sits inside the manager's frame (one or
// two levels below the root), so the walk goes down through windows that are not ours.
int mark_ours(Display* d, Window w, Atom pid_atom, Atom variant, Atom utf8, const char* value, int depth) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  int done = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    if (is_ours(d, children[i], pid_atom)) {
      XChangeProperty(d, children[i], variant, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                      int(std::strlen(value)));
      ++done;
    } else if (depth > 1) {
      // The root's children are tested at depth 4, their descendants down to depth 1; below a
      // window of ours the walk does not continue.
      done += mark_ours(d, children[i], pid_atom, variant, utf8, value, depth - 1);
    }
  }
  if (children) XFree(children);
  return done;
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
  int done = mark_ours(dpy, DefaultRootWindow(dpy), pid_atom, variant, utf8, dark ? "dark" : "light", 4);
  // Errors of buffered requests arrive later; the sync collects them while the ignoring handler is
  // still set.
  XSync(dpy, False);
  XSetErrorHandler(old);
  return done;
}

}  // namespace window
