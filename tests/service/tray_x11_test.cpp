// The tray icon against a real tray host (trayer) and a real notification
// server (dunst on a private session bus) on the test's Xvfb: docking with the
// state colour, the tooltip following the host state, a late tray, clicks and
// the menu, and the balloons.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/host_state.hpp"
#include "app/instance_guard.hpp"
#include "base/files.hpp"
#include "host/service_bits.hpp"
#include "platform/x11_clipboard.hpp"
#include "service/tray.hpp"
#include "service/tray_state.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"

// Xlib last: its macros (None, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Starts a program found through PATH and returns its pid, which the caller has to reap. With
// out_fd the caller also gets, and must close, the read end of a pipe on the program's stdout;
// without it stdout is discarded. Returns -1 if the pipe cannot be made.
pid_t spawn(const std::vector<std::string>& argv, int* out_fd = nullptr) {
  int p[2] = {-1, -1};
  if (out_fd && pipe(p) != 0) return -1;
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    if (out_fd) {
      // Descriptor 1 now holds the write end, so both original descriptors can go; the program
      // must not keep a read end of its own pipe.
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
    }
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> a;
    // The pointers refer to the strings in the child's own copy of argv, which stay valid until
    // execvp replaces the process.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached when execvp fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process, which would otherwise run or print twice.
    _exit(127);
  }
  if (out_fd) {
    // While the parent held a write end, reading the pipe would never reach end of file and
    // run_output would hang.
    close(p[1]);
    *out_fd = p[0];
  }
  return pid;
}

// Returns the program's stdout, or an empty string if it did not exit with 0. A caller therefore
// cannot tell a failure from a silent success, which suits the readiness probe in
// TrayNotify::SetUp.
std::string run_output(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawn(argv, &fd);
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid: a program with more output than the pipe holds would block
  // on writing and never end.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Calls f about every 50 ms until it holds or the limit has passed. f runs repeatedly, so its side
// effects must bear that; many callers use them to keep the value last found. A call already under
// way is not interrupted by the limit.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  for (auto end = steady::now() + limit; steady::now() < end; std::this_thread::sleep_for(50ms))
    if (f()) return true;
  // One last look, for a condition that came true during the final sleep.
  return f();
}

// A docked icon as the X server shows it: position in root coordinates, size, and the window name,
// which carries the tooltip text.
struct Found {
  Window win = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0;
  std::string name;
};

// The tray runs inside the test process, while the fixture watches it through an X connection of
// its own. What the tray does is therefore seen with a delay, and the tests poll instead of
// checking once.
class TrayX11 : public ::testing::Test {
 protected:
  testsupport::TempDir cfg{"od-tray"};
  testsupport::EnvGuard env{"VN_CONFIG"};
  Display* d = nullptr;
  pid_t trayer = -1;

  void SetUp() override {
    setenv("VN_CONFIG", cfg.path.c_str(), 1);
    d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display: DISPLAY must name the test Xvfb";
  }
  // The tray window has to be gone before the tray host is ended and the connection closed. The
  // members restore VN_CONFIG and delete the folder after this, so a tray still running would lose
  // its configuration underneath it.
  void TearDown() override {
    tray::remove_icon();
    eventually([] { return !tray::state().window_open.load(); }, 5s);
    testsupport::end_child(trayer, 2s);
    if (d) XCloseDisplay(d);
  }

  // By the system tray protocol, the tray host of screen 0 is whoever owns this selection.
  bool manager_present() {
    Atom sel = XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(d, sel) != None;
  }
  void start_trayer() {
    ASSERT_FALSE(manager_present()) << "another tray manager runs on this display";
    trayer = spawn({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                    "--heighttype", "pixel", "--height", "32", "--SetDockType", "false", "--transparent", "false"});
    ASSERT_GT(trayer, 0);
    // A started process is not yet a tray host; waiting for the selection makes sure an icon can
    // dock from here on.
    ASSERT_TRUE(eventually([&] { return manager_present(); })) << "trayer did not take the tray selection";
  }

  // The docked icon: a window of class ondara-tray whose parent is not the root.
  std::optional<Found> docked_icon() {
    std::optional<Found> out;
    // With the server grabbed, no other client can destroy a window between finding it and asking
    // about it. Such a request would raise BadWindow, and Xlib's default handler ends the process.
    XGrabServer(d);
    walk(DefaultRootWindow(d), 0, out);
    XUngrabServer(d);
    // Sends the buffered ungrab now; left in Xlib's queue it would keep all other clients frozen,
    // the tray included.
    XSync(d, False);
    return out;
  }
  // Searches depth first and stops at the first match. The root's direct children are examined at
  // depth 0 and never match, since an icon window there is not docked; their descendants are.
  void walk(Window w, int depth, std::optional<Found>& out) {
    if (out || depth > 6) return;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n && !out; ++i) {
      XClassHint cls{};
      if (XGetClassHint(d, kids[i], &cls)) {
        bool ours = cls.res_name && std::string(cls.res_name) == "ondara-tray";
        if (cls.res_name) XFree(cls.res_name);
        if (cls.res_class) XFree(cls.res_class);
        XWindowAttributes a;
        // IsViewable also requires all ancestors to be mapped, so an icon inside a hidden tray
        // host does not count.
        if (ours && depth > 0 && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable) {
          Found f;
          f.win = kids[i];
          Window child;
          // The window's own attributes are relative to its parent, but pixel() and xdotool need
          // root coordinates.
          XTranslateCoordinates(d, kids[i], DefaultRootWindow(d), 0, 0, &f.x, &f.y, &child);
          f.w = unsigned(a.width);
          f.h = unsigned(a.height);
          char* name = nullptr;
          if (XFetchName(d, kids[i], &name) && name) {
            f.name = name;
            XFree(name);
          }
          out = f;
          break;
        }
      }
      walk(kids[i], depth + 1, out);
    }
    if (kids) XFree(kids);
  }

  uint32_t pixel(int x, int y) {
    XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    // Real results are masked to 24 bits, so this value cannot equal a colour a test expects.
    if (!img) return 0xFFFFFFFF;
    uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(img);
    return p;
  }
  // The ring of the state icon, 12/32 of its side right of the centre.
  uint32_t ring_colour(const Found& f) {
    // The icon is taken as a centred square of the shorter side. Multiplying before dividing keeps
    // the integer result: a side of 24 gives 24 * 12 / 32 = 9 pixels.
    int side = int(std::min(f.w, f.h));
    return pixel(f.x + int(f.w) / 2 + side * 12 / 32, f.y + int(f.h) / 2);
  }
  uint32_t centre_colour(const Found& f) { return pixel(f.x + int(f.w) / 2, f.y + int(f.h) / 2); }

  // Moves, pauses and clicks in a single xdotool run and waits for it to end. The click has been
  // sent by then, but its effect may come later, so callers poll for it.
  void click(int x, int y, int button) {
    pid_t pid = spawn({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click",
                       std::to_string(button)});
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool failed";
  }

  // The centre of menu row `row` (rows of 22 points below a 4-point margin, the separator
  // before the last row 7 points) once the menu is open.
  std::optional<std::pair<int, int>> menu_row(int row) {
    std::optional<std::pair<int, int>> at;
    // Rows count from 0 and the separator is row 3. Being 15 points shorter than a normal row, it
    // shifts row 4 up: 4 + 88 + 11 - 15 = 88, the middle of the quit row from 77 to 99. The menu
    // is a direct child of the root, so its position needs no translation.
    eventually([&] {
      Window r, p, *kids = nullptr;
      unsigned n = 0;
      XQueryTree(d, DefaultRootWindow(d), &r, &p, &kids, &n);
      for (unsigned i = 0; i < n; ++i) {
        char* name = nullptr;
        if (XFetchName(d, kids[i], &name) && name) {
          bool menu = std::string(name) == "Ondara tray menu";
          XFree(name);
          XWindowAttributes a;
          if (menu && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
            at = std::pair{a.x + 60, a.y + 4 + row * 22 + 11 - (row >= 4 ? 15 : 0)};
        }
      }
      if (kids) XFree(kids);
      return at.has_value();
    }, 5s);
    return at;
  }
  std::optional<std::pair<int, int>> icon_centre() {
    std::optional<Found> icon;
    // A window of 8 pixels or less is treated as not laid out yet; its centre would not be a
    // dependable place to click.
    if (!eventually([&] { return (icon = docked_icon()) && icon->w > 8; })) return std::nullopt;
    return std::pair{icon->x + int(icon->w) / 2, icon->y + int(icon->h) / 2};
  }

  void click_free_move(int x, int y) {
    pid_t pid = spawn({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // Looks at the root's direct children only and wants them viewable, so a pop-up that is merely
  // hidden counts as gone.
  bool top_level_named(const std::string& want) {
    Window r, p, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, DefaultRootWindow(d), &r, &p, &kids, &n);
    bool found = false;
    for (unsigned i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(d, kids[i], &name) && name) {
        XWindowAttributes a;
        found = std::string(name) == want && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable;
        XFree(name);
      }
    }
    if (kids) XFree(kids);
    return found;
  }

  void save_screenshot(const Found& f, const std::string& name) {
    int w = 160, h = 40;
    // The corner is clamped because asking the root for an area outside the screen is a BadMatch
    // error. For an icon at x = 4 the picture starts at 0, not at -16.
    XImage* img = XGetImage(d, DefaultRootWindow(d), std::max(0, f.x - 20), std::max(0, f.y - 4), unsigned(w),
                            unsigned(h), AllPlanes, ZPixmap);
    if (!img) return;
    std::ofstream out(name, std::ios::binary);
    out << "P6\n" << w << " " << h << "\n255\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        out.put(char((p >> 16) & 0xFF)).put(char((p >> 8) & 0xFF)).put(char(p & 0xFF));
      }
    XDestroyImage(img);
  }
};

TEST_F(TrayX11, DocksWithTheStateColourAndTheTooltipFollowsTheHostState) {
  start_trayer();
  auto state = app_core::make_host_state({});
  main::start_tray(state);
  std::optional<Found> icon;
  ASSERT_TRUE(eventually([&] { return (icon = docked_icon()) && icon->w > 8; })) << "the icon did not dock";
  // Docking and painting are separate moments, so the colour is polled even though the icon has
  // been found.
  EXPECT_TRUE(eventually([&] { return ring_colour(*docked_icon()) == 0x8B95AB; }, 3s))
      << std::hex << ring_colour(*icon) << ": no ID yet is grey";
  EXPECT_EQ(centre_colour(*icon), 0xFFFFFFu);
  EXPECT_EQ(icon->name, "Brenvik Remote 0.42.60\nStarte...\nBereit für Verbindungen");

  // The tray was given this same state object, so setting a value here has to reach the icon
  // without another call.
  state->host_id.set("123456789");
  EXPECT_TRUE(eventually([&] {
    auto f = docked_icon();
    return f && f->name.find("\nID 123 456 789\n") != std::string::npos && ring_colour(*f) == 0x38BDF8;
  })) << "the tooltip and colour follow the ID";
  state->live = 1;
  state->session_status.set("Sitzung mit 987 654 321");
  EXPECT_TRUE(eventually([&] {
    auto f = docked_icon();
    return f && f->name.find("Sitzung mit 987 654 321") != std::string::npos && ring_colour(*f) == 0x22C55E;
  })) << "controlling another PC turns the icon green";
  // Hovering shows the tooltip in a pop-up of its own.
  auto f = docked_icon();
  ASSERT_TRUE(f);
  click_free_move(f->x + int(f->w) / 2, f->y + int(f->h) / 2);
  EXPECT_TRUE(eventually([&] { return top_level_named("Ondara tooltip"); }, 5s)) << "no hover pop-up";
  // Far from the tray strip, which is 120 by 32 pixels at the top left, so the pointer leaves the
  // icon.
  click_free_move(900, 700);
  EXPECT_TRUE(eventually([&] { return !top_level_named("Ondara tooltip"); }, 5s)) << "the pop-up stays";
  save_screenshot(*docked_icon(), "tray_docked.ppm");
  EXPECT_TRUE(std::filesystem::exists("tray_docked.ppm"));
}

TEST_F(TrayX11, ClicksShowTheWindowAndTheMenuCopiesTheId) {
  start_trayer();
  auto state = app_core::make_host_state({});
  main::start_tray(state);
  std::optional<Found> icon;
  ASSERT_TRUE(eventually([&] { return (icon = docked_icon()) && icon->w > 8; }));
  int cx = icon->x + int(icon->w) / 2, cy = icon->y + int(icon->h) / 2;
  (void)main::take_show_request();
  // The window is hidden and any earlier request was taken just above, so the request seen next
  // comes from the click.
  tray::hide_main_window();
  click(cx, cy, 1);
  EXPECT_TRUE(eventually([] { return main::take_show_request(); }, 5s)) << "a left click asks for the window";

  // Before the relay gave an ID: a notice, nothing on the clipboard.
  click(cx, cy, 3);
  auto item = menu_row(1);
  ASSERT_TRUE(item) << "the menu did not open";
  click(item->first, item->second, 1);
  std::optional<std::string> notice;
  // exchange empties the slot, so the poll that finds the notice must also keep it; a second look
  // would find nothing.
  ASSERT_TRUE(eventually([&] { return (notice = tray::state().status_text.exchange(std::nullopt)).has_value(); }, 5s));
  EXPECT_EQ(*notice, "Noch keine ID - Brenvik Remote ist nicht beim Relay angemeldet");

  state->host_id.set("123456789");
  click(cx, cy, 3);
  item = menu_row(1);
  ASSERT_TRUE(item);
  click(item->first, item->second, 1);
  auto clip = platform::X11Clipboard::open();
  ASSERT_TRUE(clip);
  // The menu command runs after the click returns, so the clipboard is read until the new text is
  // there.
  EXPECT_TRUE(eventually([&] {
    auto t = (*clip)->read_text(1024);
    return t && t->text == "123 456 789";
  }, 5s)) << "the ID in groups of three on CLIPBOARD";

  // A click outside closes the menu without a command.
  click(cx, cy, 3);
  ASSERT_TRUE(menu_row(0));
  click(1000, 900, 1);
  EXPECT_TRUE(eventually([&] { return !top_level_named("Ondara tray menu"); }, 5s));
}

TEST_F(TrayX11, ATrayStartedBeforeItsHostDocksWhenTheHostAppears) {
  ASSERT_FALSE(manager_present());
  auto state = app_core::make_host_state({});
  main::start_tray(state);
  auto log = cfg.path / "service.log";
  // The message shows that the first attempt found no tray host. Only then is trayer started, so
  // the docking below has to come from a retry.
  ASSERT_TRUE(eventually([&] {
    auto t = base::read_file(log, 1 << 16);
    return t && t->find("Tray-Symbol: Taskleiste noch nicht bereit - neuer Versuch folgt") != std::string::npos;
  }, 5s));
  start_trayer();
  ASSERT_TRUE(eventually([&] { return docked_icon().has_value(); }, 5s)) << "docks once the tray is there";
  EXPECT_TRUE(eventually([&] {
    auto t = base::read_file(log, 1 << 16);
    return t && t->find("Tray-Symbol nachtraeglich angezeigt (Taskleiste war noch nicht bereit)") != std::string::npos;
  }, 5s));

  // The tray host restarts: the icon comes back in the new one.
  testsupport::end_child(trayer, 2s);
  // start_trayer insists that no manager is present, so the old one's selection must be released
  // first.
  ASSERT_TRUE(eventually([&] { return !manager_present(); }));
  start_trayer();
  EXPECT_TRUE(eventually([&] { return docked_icon().has_value(); }, 5s));
}

TEST_F(TrayX11, QuitEndsTheProcessWithZero) {
  start_trayer();
  // Quit ends the whole process, so the tray runs in a child while the test clicks from outside.
  pid_t child = testsupport::fork_child();
  if (child == 0) {
    main::start_tray(app_core::make_host_state({}));
    // The child must not return into the test runner; it waits here until the quit command ends
    // it.
    for (;;) pause();
  }
  auto at = icon_centre();
  ASSERT_TRUE(at) << "the child's icon did not dock";
  click(at->first, at->second, 3);
  auto quit = menu_row(4);
  ASSERT_TRUE(quit);
  click(quit->first, quit->second, 1);
  int status = -1;
  // WNOHANG keeps a child that ignores quit from blocking the test; it is then ended below.
  bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 5s);
  if (!ended) testsupport::end_child(child);
  ASSERT_TRUE(ended) << "quit did not end the process";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(eventually([&] { return !docked_icon().has_value(); }, 3s)) << "the icon left the tray";
}

// dunst on a private session bus; `dunstctl history` lists what it showed.
class TrayNotify : public TrayX11 {
 protected:
  pid_t bus = -1, dunst = -1;
  testsupport::EnvGuard bus_env{"DBUS_SESSION_BUS_ADDRESS"};

  void SetUp() override {
    TrayX11::SetUp();
    int fd = -1;
    // --nofork keeps the daemon under the pid that TearDown ends, and its address arrives on the
    // piped stdout.
    bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, &fd);
    std::string address;
    ASSERT_TRUE(testsupport::read_line(fd, address, 10s)) << "dbus-daemon gave no address";
    close(fd);
    // Has to be set before dunst and the tray start, since both find the bus through this
    // variable.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    dunst = spawn({"dunst"});
    // dunstctl gets an answer only once dunst is on the bus; until then run_output gives an empty
    // string.
    ASSERT_TRUE(eventually([&] { return !run_output({"dunstctl", "is-paused"}).empty(); }))
        << "dunst did not come up on the private bus";
  }
  // dunst goes before the bus it is connected to, and the tray is taken down last by the base
  // fixture.
  void TearDown() override {
    testsupport::end_child(dunst, 2s);
    testsupport::end_child(bus, 2s);
    TrayX11::TearDown();
  }
};

TEST_F(TrayNotify, BalloonsReachTheNotificationServerCutToTheirLimits) {
  start_trayer();
  main::start_tray(app_core::make_host_state({}));
  // Without an open tray window a balloon is dropped, as NoBalloonWithoutATrayWindow checks.
  ASSERT_TRUE(eventually([&] { return tray::state().window_open.load(); }));
  std::string title = "T" + std::string(99, 't'), body = "B" + std::string(399, 'b');
  tray::notify(title, body);  // the host's entry point, which the tray took over
  std::string history;
  ASSERT_TRUE(eventually([&] {
    // The history holds closed notifications, so one still on screen has to be closed before it
    // can be found.
    run_output({"dunstctl", "close-all"});
    history = run_output({"dunstctl", "history"});
    return history.find("Tttt") != std::string::npos;
  })) << history;
  // The quotes on both sides pin the length: 63 characters between them, neither more nor fewer.
  EXPECT_NE(history.find("\"" + title.substr(0, 63) + "\""), std::string::npos) << "title cut to 63 units";
  EXPECT_EQ(history.find(title.substr(0, 64)), std::string::npos);
  EXPECT_NE(history.find(body.substr(0, 255)), std::string::npos);
  EXPECT_EQ(history.find(body.substr(0, 256)), std::string::npos) << "text cut to 255 units";
}

TEST_F(TrayNotify, TheAutostartItemTogglesTheEntryWithABalloon) {
  testsupport::EnvGuard roots{"XDG_CONFIG_HOME", "VN_REGISTRY_ROOT", "VN_SERVICE_ROOT"};
  // The entry and the registry and service data go to the test's folder, so the account's real
  // autostart stays untouched.
  setenv("XDG_CONFIG_HOME", (cfg.path / "xdg").c_str(), 1);
  setenv("VN_REGISTRY_ROOT", (cfg.path / "registry").c_str(), 1);
  setenv("VN_SERVICE_ROOT", (cfg.path / "services").c_str(), 1);
  start_trayer();
  main::start_tray(app_core::make_host_state({}));
  auto at = icon_centre();
  ASSERT_TRUE(at);
  auto entry = cfg.path / "xdg" / "autostart" / "Ondara.desktop";
  ASSERT_FALSE(std::filesystem::exists(entry));
  click(at->first, at->second, 3);
  auto item = menu_row(2);
  ASSERT_TRUE(item);
  click(item->first, item->second, 1);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); }, 5s)) << "autostart switched on";
  std::string history;
  EXPECT_TRUE(eventually([&] {
    run_output({"dunstctl", "close-all"});  // history lists closed notifications
    history = run_output({"dunstctl", "history"});
    return history.find("Startet ab jetzt automatisch mit Windows.") != std::string::npos;
  })) << history;

  // The same item again, now with the entry present. The earlier balloon stays in the history, but
  // the two texts differ, so the search below cannot find the old one.
  click(at->first, at->second, 3);
  item = menu_row(2);
  ASSERT_TRUE(item);
  click(item->first, item->second, 1);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }, 5s)) << "and off again";
  EXPECT_TRUE(eventually([&] {
    run_output({"dunstctl", "close-all"});  // history lists closed notifications
    history = run_output({"dunstctl", "history"});
    return history.find("Startet nicht mehr automatisch mit Windows.") != std::string::npos;
  })) << history;
}

TEST_F(TrayNotify, NoBalloonWithoutATrayWindow) {
  tray::balloon("Brenvik Remote", "nicht gezeigt");
  // An absence cannot be polled for; the pause gives a balloon time to arrive if one was sent
  // after all.
  std::this_thread::sleep_for(500ms);
  run_output({"dunstctl", "close-all"});
  EXPECT_EQ(run_output({"dunstctl", "history"}).find("nicht gezeigt"), std::string::npos);
}

}  // namespace
