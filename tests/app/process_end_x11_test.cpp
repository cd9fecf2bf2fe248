// `ondara` on the suite's Xvfb: every option ends cleanly, and a second start
// hands over to the running instance (whose window comes up) and ends with 0.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/app/process_end_rows.hpp"
#include "tests/relay/relay_process.hpp"

// Xlib's macros (None, Status, Bool) come last, after everything that spells those names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace process_end;
using namespace std::chrono_literals;

// An empty `DISPLAY` counts as unset.
std::optional<std::string> suite_display() {
  const char* d = std::getenv("DISPLAY");
  if (!d || !*d) return std::nullopt;
  return std::string(d);
}

// The top-level window of process `pid` titled "Brenvik Remote", as seen on the display.
class WindowOf {
 public:
  // Throws when the display cannot be opened, so a finished object always holds a connection and
  // the destructor can close it without a check.
  WindowOf(const std::string& display, pid_t pid) : pid_(pid) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("cannot open " + display);
    pid_atom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
  }
  ~WindowOf() { XCloseDisplay(dpy_); }
  // The object owns its connection; a copy would close it a second time.
  WindowOf(const WindowOf&) = delete;
  WindowOf& operator=(const WindowOf&) = delete;

  enum class State { Missing, Hidden, Shown };
  // Looks through the direct children of the root window for one with both the right process and
  // the right title, since a process can own further windows. A window that vanishes before its
  // attributes are read is passed over. Under a window manager that puts windows into frames of
  // its own, the window would no longer be a direct child and would count as missing.
  State state() {
    Window root_ret, parent;
    Window* kids = nullptr;
    unsigned n = 0;
    State found = State::Missing;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &kids, &n)) return found;
    for (unsigned i = 0; i < n && found == State::Missing; ++i) {
      if (window_pid(kids[i]) != pid_ || !titled(kids[i])) continue;
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy_, kids[i], &a)) found = a.map_state == IsViewable ? State::Shown : State::Hidden;
    }
    // Xlib allocated the list of children, and the caller has to free it.
    if (kids) XFree(kids);
    return found;
  }
  // Polls every 50 ms. A state that comes and goes between two looks is missed, so wait only for
  // one that lasts.
  bool wait_for(State s, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (state() == s) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  // Gives -1, which no process has, when the window does not carry exactly one 32-bit value of the
  // expected type.
  long window_pid(Window w) {
    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(dpy_, w, pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &rest, &data) ==
            Success &&
        data && count == 1 && format == 32) {
      // Xlib hands out items of format 32 as `unsigned long`, which takes 8 bytes on 64-bit Linux,
      // so the cast must not be to a 32-bit type.
      pid = long(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
  }
  bool titled(Window w) {
    char* name = nullptr;
    bool ok = XFetchName(dpy_, w, &name) && name && std::strcmp(name, "Brenvik Remote") == 0;
    if (name) XFree(name);
    return ok;
  }

  Display* dpy_ = nullptr;
  pid_t pid_;
  Atom pid_atom_;
};

class ProcessEndX11 : public ::testing::Test {
 protected:
  // The assertion here keeps the test body from running, which is why the tests dereference
  // `display` without a check.
  void SetUp() override {
    display = suite_display();
    ASSERT_TRUE(display) << "DISPLAY is not set: run under scripts/test.sh, which starts Xvfb";
  }
  std::optional<std::string> display;
  testing_relay::RelayProcess relay{{"--insecure"}};
};

TEST_F(ProcessEndX11, EveryOptionEndsCleanlyOnTheDisplay) {
  const auto& table = rows();
  auto problems = run_parallel(table.size(), 6, [&](size_t i) { return check_row(table[i], display, relay.ws_url()); });
  for (const auto& p : problems) EXPECT_EQ(p, "");
}

// A first instance started hidden; returns the window watcher once its window exists.
std::unique_ptr<WindowOf> hidden_first(ondara_child::Child& first, const std::string& display) {
  auto w = std::make_unique<WindowOf>(display, first.pid());
  // Waiting for the hidden window proves that the first instance is up and not yet visible.
  // Without this, a later `Shown` would not prove that the second start brought it up.
  if (!w->wait_for(WindowOf::State::Hidden, 30s)) return nullptr;
  return w;
}

// Uses the same `home` as the first instance, but a name of its own. Gives empty text on success,
// else what went wrong. The printed line is compared exactly, as exit code 0 alone would not show
// that the start was handed over.
std::string second_start(const ondara_child::Home& home, const std::vector<std::string>& args,
                         const std::string& display, const std::string& relay, const std::string& name) {
  ondara_child::Child second(home, {args, display, relay, name});
  auto st = second.wait_for(15s);
  if (!st) return "the second start still runs after 15 s";
  if (!WIFEXITED(*st) || WEXITSTATUS(*st) != 0) return "the second start ended with " + ondara_child::describe(*st);
  if (second.out() != "Ondara laeuft bereits - Fenster nach vorne geholt.\n") return "it printed: " + second.out();
  return {};
}

TEST_F(ProcessEndX11, ASecondStartBringsUpTheRunningWindowAndEndsWithZero) {
  // A start without options and one with a meeting link must both be handed over.
  const std::vector<std::vector<std::string>> starts = {{}, {"ondara://meet/482913770?pass=x"}};
  for (const auto& args : starts) {
    SCOPED_TRACE(shown(args));
    ondara_child::Home home;
    ondara_child::Child first(home, {{"--tray"}, display, relay.ws_url(), "first"});
    auto window = hidden_first(first, *display);
    ASSERT_TRUE(window) << "the first instance's window did not appear; stderr: " << first.err();
    EXPECT_EQ(second_start(home, args, *display, relay.ws_url(), "second"), "");
    EXPECT_TRUE(window->wait_for(WindowOf::State::Shown, 10s)) << "the first instance did not show its window";
    EXPECT_EQ(terminate_running(first), "");
  }
}

TEST_F(ProcessEndX11, SecondStartsEndWithoutASignalFiftyTimesInARow) {
  ondara_child::Home home;
  ondara_child::Child first(home, {{"--tray"}, display, relay.ws_url(), "first"});
  // The watcher is dropped at once: after the first handover the window may already be visible, so
  // the loop checks only how the second starts end. Odd values of `i` pass a link.
  ASSERT_TRUE(hidden_first(first, *display)) << "the first instance's window did not appear; stderr: "
                                             << first.err();
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> args;
    if (i % 2) args.push_back("ondara://meet/482913770?pass=x");
    ASSERT_EQ(second_start(home, args, *display, relay.ws_url(), "second"), "") << "run " << i + 1;
  }
  // The one first instance has to outlive all 50 handovers and still end on SIGTERM.
  EXPECT_EQ(terminate_running(first), "");
}

}  // namespace
