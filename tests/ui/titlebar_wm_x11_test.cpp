// The title-bar hint under a real reparenting window manager (openbox) on a display
// of this test alone: the program's window sits inside the manager's frame, and the
// hint still lands on it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "tests/app/ondara_child.hpp"
#include "tests/diag/ondara_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/eventually.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit = 30s) {
  return testsupport::eventually(f, limit, 100ms);
}

class Property {
 public:
  explicit Property(Display* d) : d_(d) {}
  std::optional<std::string> text(Window w, const char* name) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        data) {
      // Xlib hands 32-bit items over as longs.
      out = std::string(reinterpret_cast<char*>(data), n * (format == 32 ? sizeof(long) : size_t(format / 8)));
    }
    if (data) XFree(data);
    return out;
  }
  std::optional<unsigned long> cardinal(Window w, const char* name) {
    auto t = text(w, name);
    if (!t || t->size() < sizeof(unsigned long)) return std::nullopt;
    unsigned long v = 0;
    std::memcpy(&v, t->data(), sizeof v);
    return v;
  }

 private:
  Display* d_;
};

// The window of `pid` anywhere in the tree, and its depth below the root.
std::pair<Window, int> find_window(Display* d, Window w, pid_t pid, int depth = 0) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {0, 0};
  std::pair<Window, int> found{0, 0};
  Property p(d);
  for (unsigned i = 0; i < n && !found.first; ++i) {
    if (p.cardinal(kids[i], "_NET_WM_PID") == (unsigned long)pid) found = {kids[i], depth + 1};
    else if (depth < 4) found = find_window(d, kids[i], pid, depth + 1);
  }
  if (kids) XFree(kids);
  return found;
}

TEST(TitleBarUnderAWindowManager, TheHintLandsOnTheFramedClientWindow) {
  diagtest::TwoMonitorDisplay display;
  ondara_child::Home home;
  // The window manager, on this display only.
  pid_t wm = testsupport::fork_child();
  if (wm == 0) {
    std::string d = "DISPLAY=" + display.name(), h = "HOME=" + home.dir.string();
    char* envp[] = {d.data(), h.data(), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execle("/usr/bin/openbox", "openbox", "--sm-disable", nullptr, envp);
    _exit(127);
  }
  struct EndWm {
    pid_t& pid;
    ~EndWm() { testsupport::end_child(pid, 2000ms); }
  } end_wm{wm};
  Display* dpy = XOpenDisplay(display.name().c_str());
  ASSERT_NE(dpy, nullptr);
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{dpy};
  Property prop(dpy);
  ASSERT_TRUE(wait_until([&] { return prop.text(DefaultRootWindow(dpy), "_NET_SUPPORTING_WM_CHECK").has_value(); }))
      << "openbox did not come up (is it installed? scripts/install-deps.sh)";

  ondara_child::Options o;
  o.display = display.name();
  o.relay_url = "ws://127.0.0.1:1/vn/ws";
  ondara_child::Child app(home, o);
  std::pair<Window, int> w;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(dpy, DefaultRootWindow(dpy), app.pid())).first != 0; }, 60s))
      << app.err();
  // Reparented: the manager's frame lies between the root and the window.
  EXPECT_TRUE(wait_until([&] { return (w = find_window(dpy, DefaultRootWindow(dpy), app.pid())).second > 1; }))
      << "depth " << w.second;
  EXPECT_TRUE(wait_until([&] {
    auto v = prop.text(w.first, "_GTK_THEME_VARIANT");
    return v == "dark" || v == "light";
  }))
      << "no hint on the framed window: " << prop.text(w.first, "_GTK_THEME_VARIANT").value_or("(none)");
}

}  // namespace
