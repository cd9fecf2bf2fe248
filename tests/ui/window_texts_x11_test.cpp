// The texts of a real `ondara`'s windows on the test X server: the language every
// window starts in (the stored one, else the user's locale's), read from its item list,
// its title or (the host bar) the texts it says it drew, and the overlay of files carried
// over the main window, read from its pixels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "base/files.hpp"
#include "tests/support/headless_host.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/support/window_suite.hpp"
#include "tests/support/x11_items.hpp"
#include "tests/support/x11_dnd.hpp"
#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::RelayProcess;
using testsupport::slurp;
using testsupport::wait_for;

// How the user's machine is set: what appearance.json holds (nothing when empty) and the locale.
struct Machine {
  const char* name;
  const char* stored;
  const char* locale;
  bool english;
};
const Machine kSetups[] = {
    {"stored en", R"({"lang":"en"})", "LANG=de_DE.UTF-8", true},
    {"nothing stored, C locale", "", "LANG=C.UTF-8", true},
    {"stored de", R"({"lang":"de"})", "LANG=C.UTF-8", false},
};

class WindowTextsX11 : public testsupport::WindowSuite {
 protected:
  WindowTextsX11() : WindowSuite("language") {}
  void end_others() override { host_.reset(); }

  // A configuration folder set as `s` says.
  fs::path folder(const Machine& s, const std::string& name) {
    fs::path cfg = dir_ / name;
    fs::create_directories(cfg);
    if (*s.stored) std::ofstream(cfg / "appearance.json") << s.stored;
    return cfg;
  }
  void start_window(const Machine& s, const std::string& name, const std::string& relay_url) {
    app_ = std::make_unique<testsupport::GuiOndara>(folder(s, name), relay_url, std::vector<std::string>{},
                                                    std::vector<std::string>{s.locale, "VN_TESTHOST=1"});
  }
  // The title of the top-level window of `pid` once it has one that matches `form`.
  std::string title_of(pid_t pid, const std::regex& form) {
    std::string t;
    wait_for(
        [&] {
          Window w = testsupport::window_of_pid(dpy_, pid, false);
          t = w ? testsupport::window_name(dpy_, w) : std::string();
          return std::regex_search(t, form);
        },
        20s);
    return t;
  }
  bool click_item(Window w, const std::string& name) { return testsupport::click_when_settled(dpy_, w, *app_, name); }
  // The main window types the host's ID and password and connects; its session window opens.
  void connect_to(const std::string& id, bool english) {
    Window w = 0;
    ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 15s));
    ASSERT_TRUE(click_item(w, "field:partner")) << why();
    testsupport::type_keys(dpy_, id);
    ASSERT_TRUE(click_item(w, "field:password")) << why();
    testsupport::type_keys(dpy_, "geheim77");
    ASSERT_TRUE(click_item(w, english ? "Connect" : "Verbinden")) << why();
  }
  // The texts the host bar drew last (one a line), once its window shows some.
  std::string host_bar_texts() {
    std::string texts;
    wait_for(
        [&] {
          Window w = testsupport::window_of_class(dpy_, "BrenvikRemoteHostBar");
          texts = w ? testsupport::text_property(dpy_, w, "_VN_SHOWN_TEXT") : std::string();
          return !texts.empty();
        },
        20s);
    return texts;
  }
  std::string why() const {
    return app_ ? slurp(app_->dir() / "items.txt") + app_->err() + slurp(app_->dir() / "capture.log") : std::string();
  }

  std::unique_ptr<testsupport::HeadlessHost> host_;
};

TEST_F(WindowTextsX11, TheMainWindowStartsInTheStoredOrTheLocalesLanguage) {
  int n = 0;
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    start_window(s, "main" + std::to_string(n++), "ws://127.0.0.1:1/vn/ws");
    // The start page's texts, and the language the settings would show as chosen.
    const char* connect = s.english ? "Connect" : "Verbinden";
    const char* other = s.english ? "Verbinden" : "Connect";
    EXPECT_TRUE(wait_for([&] { return app_->item(connect).has_value(); }, 20s)) << why();
    EXPECT_FALSE(app_->item(other).has_value()) << why();
    EXPECT_TRUE(app_->item(s.english ? "Remember password" : "Passwort merken").has_value()) << why();
    app_.reset();
  }
}

// Servers that do not answer (the relay, and so the meetings and the feedback it serves):
// each text says so once, then the transport's own words.
TEST_F(WindowTextsX11, AnUnreachableServerIsNamedOnce) {
  start_window(kSetups[2], "unreachable", "ws://127.0.0.1:1/vn/ws");
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 30s));
  auto starting = [&](const std::string& prefix) {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with(prefix)) return name;
    return std::string();
  };
  // A meeting made on the Meet page: the status line says why not.
  ASSERT_TRUE(click_item(w, "nav:meet")) << why();
  ASSERT_TRUE(click_item(w, "meet.start")) << why();
  std::string meet;
  ASSERT_TRUE(wait_for([&] { return !(meet = starting("status_text:Meet-Server")).empty(); }, 30s)) << why();
  ASSERT_TRUE(click_item(w, "nav:settings")) << why();
  ASSERT_TRUE(click_item(w, "tab:set.feedback")) << why();
  ASSERT_TRUE(click_item(w, "##fb_text")) << why();
  testsupport::type_keys(dpy_, "Hallo");
  ASSERT_TRUE(click_item(w, "Senden")) << why();
  std::string feedback;
  ASSERT_TRUE(wait_for([&] { return !(feedback = starting("error:Nicht erreichbar: ")).empty(); }, 40s)) << why();
  for (const std::string& shown : {meet.substr(meet.find(':') + 1), feedback.substr(6)}) {
    SCOPED_TRACE(shown);
    EXPECT_TRUE(shown.starts_with("Meet-Server nicht erreichbar: ") || shown.starts_with("Nicht erreichbar: "));
    EXPECT_EQ(std::regex_search(shown, std::regex("erreichbar.*erreichbar", std::regex::icase)), false);
    EXPECT_GT(shown.size(), shown.find(": ") + 2) << "the transport's words follow";
  }
}

TEST_F(WindowTextsX11, TheConsentPromptStartsInTheSameLanguage) {
  int n = 0;
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    fs::path cfg = folder(s, "prompt" + std::to_string(n++));
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_CONFIG=" + cfg.string(), "HOME=" + cfg.string(), "PATH=/usr/bin:/bin",
                                    "LIBGL_ALWAYS_SOFTWARE=1", std::string("DISPLAY=") + (display ? display : ":0"),
                                    s.locale};
    pid_t pid = testsupport::exec_child({ONDARA_BUILD_DIR "/ondara", "--consent-prompt", "demo"},
                                        env, (cfg / "out.txt").string(),
                                        (cfg / "err.txt").string());
    std::string t = title_of(pid, std::regex("Verbindungsanfrage|Connection request"));
    testsupport::end_child(pid);
    EXPECT_EQ(t, s.english ? "Brenvik Remote – Connection request" : "Brenvik Remote – Verbindungsanfrage")
        << slurp(cfg / "err.txt");
  }
}

TEST_F(WindowTextsX11, TheSessionWindowStartsInTheMainWindowsLanguage) {
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  host_ = std::make_unique<testsupport::HeadlessHost>(
      ONDARA_BUILD_DIR "/ondara", testsupport::test_host_env(relay_->ws_url(), dir_ / "host", "geheim77"));
  auto id = host_->id(15s);
  ASSERT_TRUE(id);
  int n = 0;
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    start_window(s, "viewer" + std::to_string(n++), relay_->ws_url());
    connect_to(*id, s.english);
    if (HasFatalFailure()) return;
    std::optional<pid_t> child;
    ASSERT_TRUE(wait_for([&] { return (child = testsupport::child_with_arg(app_->pid(), "--session-window")).has_value(); },
                         15s))
        << why();
    std::string t = title_of(*child, std::regex(" - \\d"));
    EXPECT_TRUE(t.starts_with(s.english ? "Brenvik Remote - session - " : "Brenvik Remote - Sitzung - ")) << t;
    app_.reset();
  }
}

// The host's bar while a viewer controls it: its label and both buttons, in the host's language.
TEST_F(WindowTextsX11, TheHostBarShowsInTheHostsLanguage) {
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
  const Machine viewer{"viewer", "", "LANG=C.UTF-8", true};
  int n = 0;
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    fs::path cfg = folder(s, "host" + std::to_string(n));
    // A host of the real screen: the synthetic test screen shows no bar.
    auto env = testsupport::test_host_env(relay_->ws_url(), cfg, "geheim77");
    std::erase(env, std::string("VN_TESTHOST=1"));
    env.push_back(s.locale);
    host_ = std::make_unique<testsupport::HeadlessHost>(ONDARA_BUILD_DIR "/ondara", env);
    auto id = host_->id(15s);
    ASSERT_TRUE(id);
    start_window(viewer, "controller" + std::to_string(n++), relay_->ws_url());
    connect_to(*id, true);
    if (HasFatalFailure()) return;
    std::string texts = host_bar_texts();
    std::regex expected = s.english ? std::regex("^.*(is controlling this computer|This computer is being remote "
                                                 "controlled)(  ·  Session code \\d+)?\nPause control\nEnd remote control\n$")
                                    : std::regex("^.*(steuert diesen Computer|Dieser Computer wird ferngesteuert)"
                                                 "(  ·  Sitzungscode \\d+)?\nSteuerung pausieren\nFernsteuerung beenden\n$");
    EXPECT_TRUE(std::regex_search(texts, expected)) << texts << slurp(cfg / "capture.log");
    app_.reset();
    host_.reset();
    // The next host's bar is the only one: this one's window is gone with its process.
    EXPECT_TRUE(wait_for([&] { return testsupport::window_of_class(dpy_, "BrenvikRemoteHostBar") == 0; }, 10s));
  }
}

// A meeting started on the Meet page: the meeting window's pre-join screen and, once
// joined, its toolbar speak the main window's language.
TEST_F(WindowTextsX11, TheMeetingWindowStartsInTheMainWindowsLanguage) {
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir_ / "ca");
    return dir_ / "ca";
  }()};
  relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--tls-cert", ca.cert.string(), "--tls-key",
                                                                   ca.key.string(), "--token", "alice:tok-alice"});
  const std::string base = "https://127.0.0.1:" + std::to_string(relay_->port());
  meetx11::Driver x(dpy_);
  int n = 0;
  for (const auto& s : kSetups) {
    SCOPED_TRACE(s.name);
    fs::path cfg = folder(s, "meeting" + std::to_string(n++));
    fs::create_directories(cfg / ".config/vantora");
    ASSERT_TRUE(base::write_file_atomic(cfg / ".config/vantora/account.json",
                                        R"({"user":"alice","token":"tok-alice","synced":0})"));
    app_ = std::make_unique<testsupport::GuiOndara>(
        cfg, relay_->ws_url(), std::vector<std::string>{},
        std::vector<std::string>{s.locale, "VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(), "VN_TESTHOST=1",
                                 "VN_AUTOCONFIRM=1", "VN_NAME=anna"});
    Window home = x.main_window(*app_);
    ASSERT_NE(home, 0u) << why();
    ASSERT_TRUE(x.click_until(*app_, home, "nav:meet", "meet.start")) << why();
    ASSERT_TRUE(x.click(*app_, home, "meet.start")) << why();
    Window meeting = x.window_titled(*app_);
    ASSERT_NE(meeting, 0u) << "the meeting window did not open\n" << why();
    auto shows = [&](const char* en, const char* de) {
      const char* wanted = s.english ? en : de;
      const char* other = s.english ? de : en;
      EXPECT_TRUE(wait_for([&] { return app_->item(wanted).has_value(); }, 20s)) << wanted << "\n" << why();
      EXPECT_FALSE(app_->item(other).has_value()) << other;
    };
    shows("Join now", "Jetzt beitreten");
    shows("Back", "Zurück");
    ASSERT_TRUE(x.click(*app_, meeting, "meet.prejoin.join")) << why();
    shows("Leave meeting", "Meeting verlassen");
    app_.reset();
  }
}

// Files dragged over the main window (the desktop's drag protocol, spoken by this test
// as a file manager would) tint it in the accent colour inside a frame; leaving clears it.
TEST_F(WindowTextsX11, FilesCarriedOverTheMainWindowShowTheDropOverlay) {
  Machine magenta{"accent", R"({"accent":[255,0,255]})", "LANG=C.UTF-8", true};
  start_window(magenta, "drop", "ws://127.0.0.1:1/vn/ws");
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 15s));
  ASSERT_TRUE(wait_for([&] { return app_->item("Connect").has_value(); }, 20s)) << why();
  XWindowAttributes wa;
  ASSERT_TRUE(XGetWindowAttributes(dpy_, w, &wa));
  // The frame's 2-point stroke lies 10 points in from the window's edge, at mid-height.
  auto frame_is_drawn = [&] {
    XImage* img = XGetImage(dpy_, w, 8, wa.height / 2, 8, 1, AllPlanes, ZPixmap);
    if (!img) return false;
    bool found = false;
    for (int x = 0; x < 8; ++x) {
      unsigned long px = XGetPixel(img, x, 0);
      int r = int((px >> 16) & 255), g = int((px >> 8) & 255), b = int(px & 255);
      found |= r > 200 && g < 60 && b > 200;
    }
    XDestroyImage(img);
    return found;
  };
  EXPECT_FALSE(frame_is_drawn());
  testsupport::PlainWindow source(dpy_, 0, 0, 10, 10, 0x000000);
  auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    testsupport::xdnd_message(dpy_, w, source.w, XInternAtom(dpy_, type, False), l1, l2, l3, l4);
  };
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), wa.width / 2, wa.height / 2, &rx, &ry, &child);
  send("XdndEnter", 5L << 24, long(XInternAtom(dpy_, "text/uri-list", False)), 0, 0);
  send("XdndPosition", 0, (long(rx) << 16) | ry, CurrentTime, long(XInternAtom(dpy_, "XdndActionCopy", False)));
  EXPECT_TRUE(wait_for(frame_is_drawn, 10s)) << why();
  send("XdndLeave", 0, 0, 0, 0);
  EXPECT_TRUE(wait_for([&] { return !frame_is_drawn(); }, 10s));
}

}  // namespace
