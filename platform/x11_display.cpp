#include "platform/x11_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XShm.h>
#undef Status  // Xlib macro; ours is base::Status

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace platform::x11 {
namespace {

struct Record {
  std::optional<std::string> first_error;
  std::atomic<bool> broken{false};  // also read without the lock, through Connection
};

std::mutex g_mutex;
// Opening and closing connections, and the first queries of extensions, are serialised:
// the extension libraries keep process-wide lists of displays, and threads that each open
// a connection of their own at the same moment (the host bar's, the red frame's strips')
// corrupted the heap there.
std::mutex g_setup_mutex;
// Never destroyed: a detached thread (the host bar's, the red frame's) may close its
// connection while the process is already running its exit handlers.
std::map<Display*, Record>& records() {
  static auto* m = new std::map<Display*, Record>;
  return *m;
}

std::string describe(Display* d, const XErrorEvent& e) {
  char text[256] = {};
  XGetErrorText(d, e.error_code, text, sizeof text);
  char req[128] = {};
  std::string number = std::to_string(e.request_code);
  XGetErrorDatabaseText(d, "XRequest", number.c_str(), number.c_str(), req, sizeof req);
  return std::string(req) + "." + std::to_string(e.minor_code) + ": " + text + " (" +
         std::to_string(e.error_code) + ")";
}

// A protocol error (a window another client closed, a keycode that vanished) is noted
// against its connection; it never ends the process as Xlib's default would.
int on_error(Display* d, XErrorEvent* e) {
  std::string text = describe(d, *e);
  std::lock_guard lock(g_mutex);
  auto it = records().find(d);
  if (it != records().end() && !it->second.first_error) it->second.first_error = std::move(text);
  return 0;
}

int on_io_error(Display* d) {
  std::lock_guard lock(g_mutex);
  if (auto it = records().find(d); it != records().end()) it->second.broken = true;
  return 0;
}

// Returning here leaves the connection dead instead of ending the process.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(g_mutex);
  if (auto it = records().find(d); it != records().end()) it->second.broken = true;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

Result<_XDisplay*> open_watched(const char* name) {
  install_handlers();
  const char* shown = name ? name : std::getenv("DISPLAY");
  if (!shown) return base::fail("no X display (DISPLAY is not set)");
  Display* d = nullptr;
  {
    std::lock_guard setup(g_setup_mutex);
    d = XOpenDisplay(name);
  }
  if (!d) return base::fail(std::string("cannot open X display ") + shown);
  {
    std::lock_guard lock(g_mutex);
    records().erase(d);  // a closed connection's address may come back
    records().try_emplace(d);
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return d;
}

bool watched_broken(_XDisplay* d) {
  std::lock_guard lock(g_mutex);
  auto it = records().find(d);
  return it != records().end() && it->second.broken;
}

void close_watched(_XDisplay* d) {
  if (!d) return;
  // A dead connection is left alone (a little memory): XCloseDisplay would talk to the server.
  if (!watched_broken(d)) {
    std::lock_guard setup(g_setup_mutex);
    XCloseDisplay(d);
  }
  std::lock_guard lock(g_mutex);
  records().erase(d);
}

Result<std::shared_ptr<Connection>> Connection::open(const char* name) {
  auto opened = open_watched(name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Display* d = *opened;
  std::shared_ptr<Connection> c(new Connection());
  c->dpy_ = d;
  c->screen_ = DefaultScreen(d);
  c->root_ = RootWindow(d, c->screen_);
  {
    // The record stays where it is until the connection closes: the capture asks
    // whether it broke many times a picture, without the lock.
    std::lock_guard lock(g_mutex);
    c->broken_ = &records().at(d).broken;
  }
  std::lock_guard setup(g_setup_mutex);
  int major = 0, minor = 0, err = 0, ev = 0;
  Bool pixmaps = False;
  c->has_shm = XShmQueryVersion(d, &major, &minor, &pixmaps) == True;
  if (XDamageQueryExtension(d, &ev, &err)) {
    c->has_damage = true;
    c->damage_event_base = ev;
  }
  if (XRRQueryExtension(d, &ev, &err)) {
    int maj = 0, min = 0;
    XRRQueryVersion(d, &maj, &min);
    c->has_randr = maj > 1 || (maj == 1 && min >= 5);
    c->randr_event_base = ev;
  }
  if (XCompositeQueryExtension(d, &ev, &err)) {
    int maj = 0, min = 2;
    XCompositeQueryVersion(d, &maj, &min);
    c->has_composite = maj > 0 || min >= 2;
  }
  return c;
}

Connection::~Connection() { close_watched(dpy_); }

std::pair<uint32_t, uint32_t> Connection::root_size() const {
  if (broken()) return {0, 0};
  Window root_ret;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  if (!XGetGeometry(dpy_, root_, &root_ret, &x, &y, &w, &h, &border, &depth)) return {0, 0};
  return {w, h};
}

bool Connection::broken() const { return broken_->load(std::memory_order_relaxed); }

std::optional<std::string> Connection::take_error() {
  if (broken()) return std::string("the X connection is broken");
  XSync(dpy_, False);
  return take_received_error();
}

std::optional<std::string> Connection::take_received_error() {
  if (broken()) return std::string("the X connection is broken");
  std::lock_guard lock(g_mutex);
  auto it = records().find(dpy_);
  if (it == records().end() || it->second.broken) return std::string("the X connection is broken");
  return std::exchange(it->second.first_error, std::nullopt);
}

void Connection::clear_error() {
  std::lock_guard lock(g_mutex);
  if (auto it = records().find(dpy_); it != records().end()) it->second.first_error.reset();
}

bool is_remote_display(const char* name) {
  if (!name || !*name) return false;
  const char* colon = std::strrchr(name, ':');
  if (!colon || colon == name) return false;
  std::string host(name, colon);
  if (host == "unix") return false;
  if (host.rfind("/", 0) == 0) return false;  // launchd-style socket path
  return true;
}

}  // namespace platform::x11
