#include "platform/drag_hover.hpp"

#include <atomic>
#include <mutex>

// Last: Xlib's macros clash with the headers above.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xlibint.h>

namespace platform {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

WireToEvent g_previous = nullptr;
Atom g_enter = 0, g_leave = 0, g_drop = 0, g_uri_list = 0;
std::atomic<uint64_t> g_over{0};

// Called by Xlib for every client message it reads, before the toolkit sees it: the
// toolkit answers the drag as before, this only notes where it is.
Bool on_client_message(Display* d, XEvent* out, xEvent* wire) {
  Bool keep = g_previous ? g_previous(d, out, wire) : False;
  if (out->type != ClientMessage || out->xclient.format != 32) return keep;
  const XClientMessageEvent& m = out->xclient;
  if (m.message_type == g_enter) {
    // More than three offered types are listed in a property, which cannot be read here.
    bool files = (m.data.l[1] & 1) != 0;
    for (int i = 2; i < 5; ++i) files |= Atom(m.data.l[i]) == g_uri_list;
    g_over.store(files ? uint64_t(m.window) : 0);
  } else if (m.message_type == g_leave || m.message_type == g_drop) {
    g_over.store(0);
  }
  return keep;
}

}  // namespace

void watch_file_drags() {
  static std::once_flag once;
  std::call_once(once, [] {
    Display* d = glfwGetX11Display();
    if (!d) return;
    g_enter = XInternAtom(d, "XdndEnter", False);
    g_leave = XInternAtom(d, "XdndLeave", False);
    g_drop = XInternAtom(d, "XdndDrop", False);
    g_uri_list = XInternAtom(d, "text/uri-list", False);
    g_previous = XESetWireToEvent(d, ClientMessage, on_client_message);
  });
}

bool files_over(uint64_t window) { return window != 0 && g_over.load() == window; }

}  // namespace platform
