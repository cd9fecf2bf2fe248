// A real `ondara` main window on the test X server, against od-relay: what it
// shows, real X input (XTest), the password change, hidden starts, inbox links,
// the window manager's close and the title-bar hint; and its screenshot mode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "security/device_password.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/jpeg_file.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/window_suite.hpp"
#include "tests/support/x11_items.hpp"
#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::RelayProcess;

using testsupport::slurp;
using testsupport::wait_for;
using Rect = testsupport::ItemRect;
using Ondara = testsupport::GuiOndara;

// Starts the real program as a child process and watches it from outside: through the X server,
// the list of drawn items it writes, its files under dir_/cfg and its exit code. A test calls
// start(), waits for a window with mapped_window() and then finds its targets by item name with
// click_item(), which turns the listed rectangle into a real mouse click. Everything runs in
// another process, so each step has to poll for its effect with a time limit. The screenshot tests
// skip the window and wait for the process to exit before they decode the picture.
class MainWindowX11 : public testsupport::WindowSuite {
 protected:
  MainWindowX11() : WindowSuite("mainwin") {}

  // Reuses a relay that the test has already made, so a host started earlier and the window meet
  // on the same one. The fixed settings go in front of the caller's own environment entries.
  void start(std::vector<std::string> args = {}, std::vector<std::string> env = {}, bool with_relay = true) {
    if (with_relay && !relay_) relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
    // Without a relay the program is given a loopback address at port 1 and stays unregistered.
    std::string url = relay_ ? relay_->ws_url() : "ws://127.0.0.1:1/vn/ws";
    env.insert(env.begin(), {"VN_TESTHOST=1", "VN_AUTOCONFIRM=1"});
    app_ = std::make_unique<Ondara>(dir_ / "cfg", url, std::move(args), std::move(env));
  }

  // The program's top-level window (by _NET_WM_PID), 0 while there is none.
  Window window_of(pid_t pid, bool viewable_only) { return testsupport::window_of_pid(dpy_, pid, viewable_only); }
  void click_at(Window w, int x, int y) {
    testsupport::xtest_click(dpy_, w, x, y);
    // Gives the program time to draw a few frames with the click before the next input arrives.
    std::this_thread::sleep_for(150ms);
  }
  // Returns false if the item does not show up in time or vanishes while its place is being
  // watched. True means only that the click was sent, so callers still have to wait for its
  // effect.
  bool click_item(Window w, const std::string& name) {
    std::optional<Rect> r;
    if (!wait_for([&] { return app_->item(name).has_value(); })) return false;
    // A window that sizes itself moves in its first frames and the list is rewritten every
    // 0.3 s: click once the place has stayed the same over two rewrites.
    std::this_thread::sleep_for(700ms);
    r = app_->item(name);
    // Compares the place every 0.7 s, at most ten times. An item that keeps moving is clicked at
    // its last known place after about 7.7 s; one that disappears makes r empty, which ends the
    // loop.
    for (int i = 0; i < 10 && r; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = app_->item(name);
      if (again && again->x0 == r->x0 && again->y0 == r->y0 && again->x1 == r->x1 && again->y1 == r->y1) break;
      r = again;
    }
    if (!r) return false;
    click_at(w, r->cx(), r->cy());
    return true;
  }
  void type_text(const std::string& text) { testsupport::type_keys(dpy_, text); }
  // Returns 0 if no viewable window appears within 15 s, so the tests assert on the result before
  // they use it.
  Window mapped_window() {
    Window w = 0;
    wait_for([&] { return (w = window_of(app_->pid(), true)) != 0; }, 15000ms);
    return w;
  }
  // The number as displayed, with its group spaces, or nothing while the row still shows the three
  // dashes. The 7 is the length of "own_id:".
  std::optional<std::string> shown_id() {
    for (const auto& [name, r] : app_->items()) {
      if (name.starts_with("own_id:") && name != "own_id:\u2013 \u2013 \u2013") return name.substr(7);
    }
    return std::nullopt;
  }
  // `ondara --connect` against this PC: the console viewer's output.
  std::string console_connect(const std::string& id, const std::string& pw) {
    // A folder for each password, so the run with the old password cannot find settings or output
    // from the run with the new one.
    fs::path vdir = dir_ / ("viewer-" + pw);
    fs::create_directories(vdir);
    fs::path out = vdir / "out.txt";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::string cfg = "VN_CONFIG=" + vdir.string(), home = "HOME=" + vdir.string(),
                  relay = "VN_RELAY=" + relay_->ws_url(), insecure = "VN_ALLOW_INSECURE_RELAY=1";
      // This list replaces the whole environment. VN_CONFIG and HOME as set in the test process
      // therefore do not reach the viewer, which would otherwise work on the PC's own folder.
      char* envp[] = {cfg.data(), home.data(), relay.data(), insecure.data(), nullptr};
      std::string prog = ONDARA_BUILD_DIR "/ondara", c = "--connect", i = id, p = pw;
      char* argv[] = {prog.data(), c.data(), i.data(), p.data(), nullptr};
      execve(argv[0], argv, envp);
      // Reached only if execve failed. _exit ends the forked copy at once, without running the
      // test program's exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    // Either outcome ends the wait, a picture or the wrong-password text. The result is ignored,
    // since on a timeout the output so far is what the caller prints.
    wait_for([&] {
      std::string t = slurp(out);
      return t.find("Bild ") != std::string::npos || t.find(std::string(i18n::tr("viewer.err.wrong_pw"))) != std::string::npos;
    });
    // A connected viewer would keep running. It is killed and then reaped, so no zombie stays
    // behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return slurp(out);
  }
};

TEST_F(MainWindowX11, BeforeRegisteringThePlaceholderShowsWithoutACopyIcon) {
  start({}, {}, false);  // no relay at all
  ASSERT_NE(mapped_window(), 0u) << slurp(dir_ / "cfg" / "stderr.txt");
  ASSERT_TRUE(wait_for([&] { return app_->item("own_id:\u2013 \u2013 \u2013").has_value(); }));
  auto id_row = *app_->item("own_id:\u2013 \u2013 \u2013");
  for (const auto& [name, r] : app_->items()) {
    if (name == "icon:copy") {
      // Item coordinates grow downwards, so a copy icon whose top lies below the bottom of the ID
      // row belongs to a later row.
      EXPECT_GT(r.y0, id_row.y1) << "only the password row has a copy icon";
    }
  }
}

// Follows the password from the display to its use: the page shows bullets only, the refresh icon
// and its confirmation change the stored file, and two console viewers then prove that the new
// password connects and the old one does not.
TEST_F(MainWindowX11, ARegisteredPcShowsItsIdAndBulletsAndANewPasswordReplacesTheOld) {
  start();
  Window w = mapped_window();
  ASSERT_NE(w, 0u) << slurp(dir_ / "cfg" / "stderr.txt");
  std::optional<std::string> id;
  ASSERT_TRUE(wait_for([&] { return (id = shown_id()).has_value(); }, 15000ms)) << slurp(dir_ / "cfg" / "items.txt");
  // Nine or ten digits, grouped in threes from the right: "123 456 789" or "1 234 567 890".
  EXPECT_TRUE(std::regex_match(*id, std::regex(R"(\d{3} \d{3} \d{3}|\d \d{3} \d{3} \d{3})"))) << *id;
  bool bullets = false;
  for (const auto& [name, r] : app_->items()) {
    // The string holds the three UTF-8 bytes of the bullet character. find_first_not_of works on
    // bytes, so one byte outside this set, such as a plain letter, makes the check false.
    if (name.starts_with("own_password:")) bullets = name.substr(13).find_first_not_of("\xE2\x80\xA2") == std::string::npos;
  }
  EXPECT_TRUE(bullets);

  // The password as this PC stores it.
  setenv("VN_CONFIG", (dir_ / "cfg").c_str(), 1);
  setenv("HOME", (dir_ / "cfg").c_str(), 1);
  testsupport::ChildMachineData as_the_pc(dir_ / "cfg");
  auto old_pw = crypto::load_device_password();
  ASSERT_TRUE(old_pw);
  std::string raw_id;
  // The command line gets the bare digits: "123 456 789" becomes "123456789".
  for (char c : *id) {
    if (c != ' ') raw_id += c;
  }
  // Kept as raw file content, because a change in the file is the sign that the replacement has
  // been stored. Loading the password before that could return the old one.
  std::string before = slurp(dir_ / "cfg" / "password.txt");
  ASSERT_TRUE(click_item(w, "icon:refresh"));
  ASSERT_TRUE(click_item(w, "Ersetzen")) << slurp(dir_ / "cfg" / "items.txt");
  ASSERT_TRUE(wait_for([&] { return slurp(dir_ / "cfg" / "password.txt") != before; }))
      << slurp(dir_ / "cfg" / "items.txt") << slurp(dir_ / "cfg" / "stderr.txt");
  auto new_pw = crypto::load_device_password();
  ASSERT_TRUE(new_pw);
  EXPECT_NE(*new_pw, *old_pw);
  EXPECT_EQ(new_pw->size(), 8u);

  std::string ok = console_connect(raw_id, *new_pw);
  EXPECT_NE(ok.find("Verbunden"), std::string::npos) << ok;
  std::string refused = console_connect(raw_id, *old_pw);
  EXPECT_EQ(refused.find("Verbunden"), std::string::npos) << refused;
  // A missing "Verbunden" alone would also fit a viewer that never reached the host. The explicit
  // error text proves that the host answered and refused.
  EXPECT_NE(refused.find(std::string(i18n::tr("viewer.err.wrong_pw"))), std::string::npos) << refused;
  unsetenv("VN_CONFIG");
}

// A partner ID and password typed into the start page start a session-window child that reaches the host.
TEST_F(MainWindowX11, ATypedPartnerAndPasswordConnectASessionWindowToTheHost) {
  // Made here and not in start(), because the host needs the relay's address before the window
  // exists.
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  testsupport::HeadlessHost host(ONDARA_BUILD_DIR "/ondara",
                                 testsupport::test_host_env(relay_->ws_url(), dir_ / "host", "geheim77"));
  auto id = host.id(15s);
  ASSERT_TRUE(id);
  start();
  Window w = mapped_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(click_item(w, "field:partner"));
  type_text(*id);
  ASSERT_TRUE(click_item(w, "field:password"));
  type_text("geheim77");
  ASSERT_TRUE(click_item(w, "Verbinden"));
  // The session runs in a process of its own, so its command line among the program's children is
  // the first sign that the click worked. The host's log line below shows that the connection
  // arrived.
  EXPECT_TRUE(wait_for([&] { return testsupport::child_with_arg(app_->pid(), "--session-window").has_value(); }, 10000ms))
      << "a session-window child runs\n" << slurp(dir_ / "cfg" / "items.txt") << slurp(dir_ / "cfg" / "stderr.txt")
      << slurp(dir_ / "cfg" / "capture.log") << slurp(dir_ / "cfg" / "stdout.txt");
  // The test host names each session it starts by its code.
  auto session = host.wait_line(std::regex(R"(TESTHOST session code: \d{4})"), 0, nullptr, 20s);
  std::string host_out;
  for (const auto& l : host.lines()) host_out += l + "\n";
  EXPECT_TRUE(session) << "the host logs the session\n" << host_out << slurp(dir_ / "cfg" / "capture.log")
                       << slurp(dir_ / "cfg" / "debug.log");
}

TEST_F(MainWindowX11, ATrayStartNeverMapsTheWindowAndAnInboxLinkBringsItUp) {
  start({"--tray"});
  // Waits for the window to exist, mapped or not. Otherwise the loop below would pass simply
  // because the program had not got that far.
  ASSERT_TRUE(wait_for([&] { return window_of(app_->pid(), false) != 0; }, 15000ms))
      << slurp(dir_ / "cfg" / "stderr.txt");
  auto end = std::chrono::steady_clock::now() + 3500ms;
  // Looks every 20 ms for 3.5 s, since a window that is mapped briefly and hidden again counts as
  // a failure as well.
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(window_of(app_->pid(), true), 0u) << "the hidden window was mapped";
    std::this_thread::sleep_for(20ms);
  }
  {
    // The temporary stream is closed at the end of this statement, so the link is complete on disk
    // before the time is taken.
    std::ofstream(dir_ / "cfg" / "inbox.txt") << "ondara://control/123456789";
  }
  auto written = std::chrono::steady_clock::now();
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = window_of(app_->pid(), true)) != 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 5000ms) << "polled about once a second";
  // Being mapped is not enough: the window must also receive the keyboard focus, which may follow
  // a little later.
  EXPECT_TRUE(wait_for([&] {
    Window focus;
    int revert;
    XGetInputFocus(dpy_, &focus, &revert);
    return focus == w;
  }));
  // The link is used up. If the file stayed, the same request could be read again.
  EXPECT_FALSE(fs::exists(dir_ / "cfg" / "inbox.txt"));
}

TEST_F(MainWindowX11, TheWindowManagersCloseEndsTheProgramWithoutATray) {
  start();
  Window w = mapped_window();
  ASSERT_NE(w, 0u);
  std::this_thread::sleep_for(500ms);
  // WM_DELETE_WINDOW is only a request sent to the window. The process ends because the program
  // acts on it, not because the X server closes the connection.
  testsupport::send_wm_delete(dpy_, w);
  EXPECT_TRUE(app_->wait_exit(5000ms).has_value()) << "the process ends";
}

TEST_F(MainWindowX11, TheThemeVariantHintFollowsThePreset) {
  start();
  Window w = mapped_window();
  ASSERT_NE(w, 0u);
  // The starting value is checked first, so that "light" further down is a real change and not the
  // state from the beginning.
  EXPECT_TRUE(wait_for([&] { return testsupport::text_property(dpy_, w, "_GTK_THEME_VARIANT") == "dark"; }));
  ASSERT_TRUE(click_item(w, "nav:settings"));
  ASSERT_TRUE(click_item(w, "tab:set.look"));
  ASSERT_TRUE(click_item(w, "preset:hell"));
  auto clicked = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] { return testsupport::text_property(dpy_, w, "_GTK_THEME_VARIANT") == "light"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - clicked, 6000ms);
}

// The screenshot mode: the SHOT line, the window's size and the palette's colours.
using testsupport::Jpeg;
std::optional<Jpeg> decode(const fs::path& p) { return testsupport::decode_jpeg_file(p); }
// Compares red, green and blue separately and ignores alpha. The tolerance is there because JPEG
// is lossy: for a wanted 38, a value of 50 still passes and 51 does not.
bool near(std::array<int, 3> got, main::Rgba want, int tol = 12) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[size_t(i)] - int(want[size_t(i)])) > tol) return false;
  }
  return true;
}

TEST_F(MainWindowX11, AScreenshotHasTheWindowsSizeAndThePalettesColours) {
  fs::path shot = dir_ / "shot.jpg";
  start({"--shot", shot.string(), "--tab", "1"}, {}, false);
  // In this mode the program ends by itself once the picture is written, so the exit code is also
  // the signal that the file can be read.
  auto code = app_->wait_exit(60000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  std::string err = slurp(dir_ / "cfg" / "stderr.txt");
  EXPECT_NE(err.find("SHOT 1100x720 -> " + shot.string()), std::string::npos) << err;
  auto j = decode(shot);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->w, 1100);
  EXPECT_EQ(j->h, 720);
  auto p = main::preset_palette("dunkel");
  EXPECT_TRUE(near(j->at(28, 600), p.panel)) << "the rail";
  EXPECT_TRUE(near(j->at(600, 5), p.panel)) << "the header";
  EXPECT_TRUE(near(j->at(600, 690), p.background)) << "the page column";
  // x = 82 lies ten pixels to the right of 72 and must already show the page's background, so a
  // rail that grew wider would be noticed here.
  EXPECT_TRUE(near(j->at(72 + 10, 300), p.background));
}

TEST_F(MainWindowX11, ASessionDemoShotShowsTheGeneratedPictureAndAFailedSaveExitsOne) {
  fs::path shot = dir_ / "demo.jpg";
  start({"--shot", shot.string(), "--sessiondemo", "demo"}, {}, false);
  auto code = app_->wait_exit(60000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto j = decode(shot);
  ASSERT_TRUE(j);
  // The 1920 x 1080 gradient fitted into 1100 x 720: blue 140, red rising to the right.
  auto mid = j->at(550, 360);
  // Scaled by 1100/1920 the picture is about 619 pixels high, with bars of about 51 above and
  // below. The points at y = 100, 360 and 600 all lie inside it.
  EXPECT_NEAR(mid[2], 140, 12);
  EXPECT_GT(j->at(1000, 360)[0], j->at(100, 360)[0] + 100);
  EXPECT_GT(j->at(550, 600)[1], j->at(550, 100)[1] + 100);

  // Ends the first program before the second starts. The assignment in start() would construct the
  // new one while the old one still existed, both using the same cfg folder.
  app_.reset();
  // Folders cannot be created under /proc, not even by root, so saving fails whoever runs the
  // test.
  start({"--shot", "/proc/ondara-no-such-folder/x.jpg"}, {}, false);
  code = app_->wait_exit(60000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1) << "SHOT FAIL is a failure";
  EXPECT_NE(slurp(dir_ / "cfg" / "stderr.txt").find("SHOT FAIL: "), std::string::npos);
}

TEST_F(MainWindowX11, AnUndecodableDemoPictureGivesTheGradient) {
  // Begins like a PNG file but has no valid content, so it may be taken for a picture by its first
  // bytes and still fail to decode.
  std::ofstream(dir_ / "bad.png") << "\x89PNG not really";
  fs::path shot = dir_ / "bad.jpg";
  start({"--shot", shot.string(), "--sessiondemo", "demo"},
        {"VN_DEMO_IMG=" + (dir_ / "bad.png").string(), "VN_DEMO_NOPIC=900"}, false);
  auto code = app_->wait_exit(60000ms);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  auto j = decode(shot);
  ASSERT_TRUE(j);
  // The same blue as in the demo shot without a picture file, so the failed decode falls back to
  // the gradient and does not end the program with an error.
  EXPECT_NEAR(j->at(550, 360)[2], 140, 12);
}

}  // namespace
