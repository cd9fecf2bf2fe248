// The settings sections in a real `ondara` window on the test X server, driven
// with XTest: an accent change on screen and on disk, the extra-password rules,
// and the clipboard switch stopping a running session's exchange at once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "app/i18n.hpp"
#include "app/password_list.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/viewer_side.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tests/support/x11_clipboard_owner.hpp"
#include "tests/support/window_suite.hpp"
#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::RelayProcess;
using testsupport::slurp;
using testsupport::wait_for;

const std::string kPassword = "zwischen 7";

class SettingsX11 : public testsupport::WindowSuite {
 protected:
  SettingsX11() : WindowSuite("settings-x11") {}
  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    cfg_ = dir_ / "cfg";
    fs::create_directories(cfg_);
    // Sessions without asking and without host bar or frame over the window.
    std::ofstream(cfg_ / "consent.json") << R"({"consent":"unattended","indicator":false})";
  }

  Window start(std::vector<std::string> env = {}) {
    relay_ = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"});
    env.insert(env.begin(), {"VN_AUTOCONFIRM=1", "VN_PASSWORD=" + kPassword});
    app_ = std::make_unique<testsupport::GuiOndara>(cfg_, relay_->ws_url(), std::vector<std::string>{}, std::move(env));
    Window w = 0;
    wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 30000ms);
    return w;
  }
  // Clicks an item once its place has stayed the same over two rewrites of the list.
  bool click(Window w, const std::string& name) {
    if (!wait_for([&] { return app_->item(name).has_value(); })) return false;
    auto r = app_->item(name);
    for (int i = 0; i < 10 && r; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = app_->item(name);
      if (again == r) break;
      r = again;
    }
    if (!r) return false;
    testsupport::xtest_click(dpy_, w, r->cx(), r->cy());
    std::this_thread::sleep_for(200ms);
    return true;
  }
  void type(const std::string& text) { testsupport::type_keys(dpy_, text); }
  // The window's pixel as the screen shows it.
  std::array<int, 3> pixel(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), x, y, &rx, &ry, &child);
    XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), rx, ry, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = img ? XGetPixel(img, 0, 0) : 0;
    if (img) XDestroyImage(img);
    return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
  }
  static bool near(std::array<int, 3> a, std::array<int, 3> b) {
    for (size_t i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 10) return false;
    }
    return true;
  }
  // A point of the sign-in button's fill (the accent), clear of its text.
  std::array<int, 3> button_fill(Window w) {
    auto r = app_->item(std::string(i18n::tr("acc.login")));
    if (!r) return {-1, -1, -1};
    return pixel(w, r->x0 + 4, r->cy());
  }
  std::string items_text() { return slurp(cfg_ / "items.txt"); }

  fs::path cfg_;
};

TEST_F(SettingsX11, AnAccentChangeIsWrittenOnceAndShowsOnScreen) {
  Window w = start();
  ASSERT_NE(w, 0u) << app_->err();
  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.account"));
  ASSERT_TRUE(wait_for([&] { return near(button_fill(w), {47, 134, 255}); })) << "the preset's accent first";

  ASSERT_TRUE(click(w, "tab:set.look"));
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, cfg_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_TRUE(click(w, "accent:239,68,68"));
  ASSERT_TRUE(wait_for([&] { return slurp(cfg_ / "appearance.json").find("239") != std::string::npos; }));
  std::this_thread::sleep_for(1500ms);  // frames after the change write nothing more
  int writes = 0;
  alignas(inotify_event) char buf[8192];
  for (ssize_t n; (n = read(watch, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len && std::string(e->name) == "appearance.json") ++writes;
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(watch);
  EXPECT_EQ(writes, 1) << slurp(cfg_ / "appearance.json");
  EXPECT_TRUE(std::regex_search(slurp(cfg_ / "appearance.json"),
                                std::regex(R"("accent":\s*\[\s*239,\s*68,\s*68\s*\])")));

  ASSERT_TRUE(click(w, "tab:set.account"));
  EXPECT_TRUE(wait_for([&] { return near(button_fill(w), {239, 68, 68}); }))
      << button_fill(w)[0] << "," << button_fill(w)[1] << "," << button_fill(w)[2];
}

TEST_F(SettingsX11, ASevenCharacterPasswordIsRefusedAndAnEightCharacterOneLandsSealed) {
  Window w = start();
  ASSERT_NE(w, 0u) << app_->err();
  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.access"));
  ASSERT_TRUE(click(w, "##pw_value"));
  type("abc1234");
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.pw_add"))));
  EXPECT_TRUE(wait_for([&] { return app_->item("note:" + std::string(i18n::tr("set.pw_min"))).has_value(); }))
      << items_text();
  EXPECT_FALSE(fs::exists(cfg_ / "passwords.json")) << "nothing stored";

  ASSERT_TRUE(click(w, "##pw_value"));
  type("5");  // the refused text stays in the field
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.pw_add"))));
  std::string row = "pw_row:#1  " + main::password_mask("abc12345");
  EXPECT_TRUE(wait_for([&] { return app_->item(row).has_value(); })) << items_text();
  EXPECT_EQ(items_text().find("abc12345"), std::string::npos) << "never shown in clear";
  std::string file = slurp(cfg_ / "passwords.json");
  EXPECT_EQ(file.find("abc12345"), std::string::npos) << file;
  EXPECT_TRUE(std::regex_search(file, std::regex(R"("pw":\s*"(vndp1|vnk1):[0-9a-f]+")"))) << file;
}

// Asks the CLIPBOARD owner for its text as a requesting client; none within two seconds.
std::optional<std::string> clipboard_text(Display* d) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom prop = XInternAtom(d, "SETTINGS_CLIP", False);
  XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
  XFlush(d);
  std::optional<std::string> out;
  auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    XEvent ev;
    if (!XCheckTypedWindowEvent(d, w, SelectionNotify, &ev)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    if (ev.xselection.property != None) {
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, w, prop, 0, 1 << 20, True, AnyPropertyType, &type, &format, &n, &after, &data);
      if (data) {
        out = std::string(reinterpret_cast<char*>(data), n);
        XFree(data);
      }
    }
    break;
  }
  XDestroyWindow(d, w);
  return out;
}

// With no service address set apart, the feedback goes to the relay VN_RELAY names.
TEST_F(SettingsX11, TheFeedbackFormSendsToTheRelayThePcTalksTo) {
  Window w = start();
  ASSERT_NE(w, 0u) << app_->err();
  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.feedback")) << items_text();
  ASSERT_TRUE(click(w, "##fb_text")) << items_text();
  type("Das Bild ruckelt");
  ASSERT_TRUE(click(w, std::string(i18n::tr("fb.send")))) << items_text();
  EXPECT_TRUE(wait_for([&] { return app_->item("note:Danke - ist angekommen.").has_value(); }, 20000ms))
      << items_text();
}

TEST_F(SettingsX11, ClipboardOffWritesNoclipAndARunningSessionStopsExchanging) {
  Window w = start();
  ASSERT_NE(w, 0u) << app_->err();
  std::string id;
  ASSERT_TRUE(wait_for(
      [&] {
        for (const auto& [name, r] : app_->items()) {
          if (name.starts_with("own_id:") && name.find_first_of("0123456789") != std::string::npos) {
            id.clear();
            for (char c : name.substr(7)) {
              if (c != ' ') id += c;
            }
            return true;
          }
        }
        return false;
      },
      20000ms))
      << items_text();

  testing_relay::ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  testing_relay::ViewerSide v(relay_->ws_url(), id);
  ASSERT_TRUE(v.paired());
  v.hello();
  v.prove(kPassword);
  // The host's answers until the session opens: a waiting byte, then the proof.
  std::optional<std::string> answer;
  for (int i = 0; i < 3; ++i) {
    answer = v.c.expect_binary(10000ms);
    ASSERT_TRUE(answer) << app_->log();
    if (*answer != std::string(1, '\x07')) break;
  }
  v.cipher = crypto::SessionCipher::create(*v.key, crypto::Side::Viewer);
  // Waits for a Clipboard message with `text` within `limit`; the other messages are skipped.
  auto clipboard_from_host = [&](const std::string& text, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = v.poll(500ms);
      if (!m) continue;
      if (auto* c = std::get_if<proto::Clipboard>(&*m); c && c->text == text) return true;
    }
    return false;
  };

  // Sharing on: both ways.
  v.send(proto::Clipboard{"vom Betrachter 1"});
  EXPECT_TRUE(wait_for([&] { return clipboard_text(dpy_) == "vom Betrachter 1"; }, 15000ms)) << app_->log();
  {
    hosttest::TestOwner owner("vom Host 1");
    EXPECT_TRUE(clipboard_from_host("vom Host 1", 15000ms)) << app_->log();
  }

  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.access"));
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.clip"))));
  ASSERT_TRUE(wait_for([&] { return fs::exists(cfg_ / "noclip"); })) << items_text();

  // Sharing off, in the same session: nothing goes either way.
  hosttest::TestOwner owner("vom Host 2");
  EXPECT_FALSE(clipboard_from_host("vom Host 2", 3000ms));
  v.send(proto::Clipboard{"vom Betrachter 2"});
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(clipboard_text(dpy_), "vom Host 2") << "the viewer's text was not applied";
}

}  // namespace

namespace {

// pkexec(1) refusing (its prompt dismissed): the refusal shows once, in the box of the
// action that asked, on the page of the real window.
TEST_F(SettingsX11, ARefusedElevationShowsInTheBoxOfItsActionOnly) {
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pkexec") << "#!/bin/sh\nexit 126\n";
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  Window w = start({"PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_NE(w, 0u) << app_->err();
  const std::string refused = "error:Administrator-Rechte wurden abgelehnt";
  // The count over a few rewrites of the item list, each the same.
  auto shown_steadily = [&](int want) {
    for (int i = 0; i < 4; ++i) {
      auto v = app_->items_version();
      wait_for([&] { return app_->items_version() != v; }, 3s);
      if (app_->count(refused) != want) return false;
    }
    return true;
  };
  ASSERT_TRUE(click(w, "nav:settings"));
  ASSERT_TRUE(click(w, "tab:set.access"));
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.service"))));
  ASSERT_TRUE(wait_for([&] { return app_->count(refused) > 0; }, 20s)) << items_text();
  EXPECT_TRUE(shown_steadily(1)) << items_text();
  ASSERT_TRUE(click(w, "tab:set.general"));
  EXPECT_TRUE(shown_steadily(0)) << "neither the installation nor the organisation box refused anything\n" << items_text();
  ASSERT_TRUE(click(w, std::string(i18n::tr("set.install_do"))));
  ASSERT_TRUE(wait_for([&] { return app_->count(refused) > 0; }, 20s)) << items_text();
  EXPECT_TRUE(shown_steadily(1)) << items_text();
}

}  // namespace
