// Dropping files on another client's window the way a file manager does: the XDND
// protocol (version 5) from a window of the test's own, the file list offered as
// text/uri-list. Include after the headers whose names Xlib's macros would clash with.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Sends `target` one XDND client message from `source`, its data words after the source's id.
inline void xdnd_message(Display* dpy, Window target, Window source, Atom type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = dpy;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(source);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(dpy, target, False, NoEventMask, &e);
  XFlush(dpy);
}

// Drops `paths` (absolute, without characters that need escaping) at the point x, y of
// `target` (window coordinates). True once the target said it finished.
inline bool xdnd_drop_files(Display* dpy, Window target, int x, int y, const std::vector<std::string>& paths,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  Atom aware = XInternAtom(dpy, "XdndAware", False), enter = XInternAtom(dpy, "XdndEnter", False),
       position = XInternAtom(dpy, "XdndPosition", False), status = XInternAtom(dpy, "XdndStatus", False),
       drop = XInternAtom(dpy, "XdndDrop", False), finished = XInternAtom(dpy, "XdndFinished", False),
       selection = XInternAtom(dpy, "XdndSelection", False), copy = XInternAtom(dpy, "XdndActionCopy", False),
       uri_list = XInternAtom(dpy, "text/uri-list", False);
  (void)aware;
  Window root = DefaultRootWindow(dpy);
  Window source = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, selection, source, CurrentTime);
  std::string list;
  for (const auto& p : paths) list += "file://" + p + "\r\n";
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, target, root, x, y, &rx, &ry, &child);
  auto message = [&](Atom type, long l1, long l2, long l3, long l4) {
    xdnd_message(dpy, target, source, type, l1, l2, l3, l4);
  };
  message(enter, 5L << 24, long(uri_list), 0, 0);
  message(position, 0, long(rx) << 16 | long(ry), CurrentTime, long(copy));
  bool dropped = false, done = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < end) {
    if (!XPending(dpy)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == ClientMessage && e.xclient.message_type == status && !dropped) {
      dropped = true;
      message(drop, 0, CurrentTime, 0, 0);
    } else if (e.type == ClientMessage && e.xclient.message_type == finished) {
      done = true;
    } else if (e.type == SelectionRequest) {
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = dpy;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == uri_list && r.property != None) {
        XChangeProperty(dpy, r.requestor, r.property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
      XFlush(dpy);
    }
  }
  XDestroyWindow(dpy, source);
  XFlush(dpy);
  return done;
}

}  // namespace testsupport
