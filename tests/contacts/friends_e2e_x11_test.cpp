// Two real ondara main windows under Xvfb, each with its own configuration and
// registered as a host on a real od-relay over TLS, become friends through their
// Friends pages with real X input; A then starts remote control from B's card
// through the ordinary connect path.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/x11_items.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit) {
  return testsupport::eventually(f, limit, 50ms);
}

using testsupport::slurp;

// One main window with a configuration folder of its own; ends with the test.
struct MainWindow {
  fs::path dir;
  pid_t pid = -1;
  MainWindow(const fs::path& d, const std::string& relay, const fs::path& ca, std::vector<std::string> extra = {})
      : dir(d) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    const char* display = std::getenv("DISPLAY");
    std::vector<std::string> env = {"VN_RELAY=" + relay,
                                    "SSL_CERT_FILE=" + ca.string(),
                                    "VN_CONFIG=" + dir.string(),
                                    "HOME=" + dir.string(),
                                    "VN_REGISTRY_ROOT=" + (dir / "registry").string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "VN_UI_ITEMS=" + (dir / "items.txt").string(),
                                    "VN_TESTHOST=1",
                                    "VN_AUTOCONFIRM=1",
                                    "PATH=/usr/bin:/bin",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    std::string("DISPLAY=") + (display ? display : ":0")};
    env.insert(env.end(), extra.begin(), extra.end());
    pid = testsupport::exec_child({ONDARA_BUILD_DIR "/ondara"}, env, (dir / "stdout.txt").string(),
                                  (dir / "stderr.txt").string());
  }
  ~MainWindow() { testsupport::end_child(pid, 3s); }
  std::map<std::string, testsupport::ItemRect> items() const { return testsupport::read_items(dir / "items.txt"); }
  bool has(const std::string& name) const { return items().count(name) != 0; }
  bool has_prefix(const std::string& prefix) const {
    for (const auto& [n, r] : items())
      if (n.starts_with(prefix)) return true;
    return false;
  }
  std::string own_id() const {
    for (const auto& [name, r] : items())
      if (name.starts_with("own_id:") && name.find_first_of("0123456789") != std::string::npos) {
        std::string digits;
        for (char c : name.substr(7))
          if (c >= '0' && c <= '9') digits += c;
        return digits;
      }
    return {};
  }
  std::string why() const {
    return "items:\n" + slurp(dir / "items.txt") + "\nstderr:\n" + slurp(dir / "stderr.txt") + "\ncapture.log:\n" +
           slurp(dir / "capture.log");
  }
};

class FriendsE2eX11 : public testsupport::XTestDisplayTest {
 protected:
  // Clicks an item once its place has stayed the same over two rewrites of the list.
  bool click(const MainWindow& m, const std::string& name) {
    Window w = 0;
    if (!wait_for([&] { return (w = testsupport::window_of_pid(dpy_, m.pid, true)) != 0; }, 20s)) return false;
    if (!wait_for([&] { return m.has(name); }, 20s)) return false;
    auto r = m.items()[name];
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(700ms);
      auto again = m.items();
      if (!again.count(name)) return false;
      if (again[name] == r) break;
      r = again[name];
    }
    // Click to focus, as a window manager would: the keys then go to the clicked window.
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    testsupport::xtest_click(dpy_, w, r.cx(), r.cy());
    std::this_thread::sleep_for(150ms);
    return true;
  }
  void keep_shot(const MainWindow& m, const char* name) {
    // X's read-back of the window, kept with the build's test output.
    Window w = testsupport::window_of_pid(dpy_, m.pid, true);
    XWindowAttributes a;
    if (!w || !XGetWindowAttributes(dpy_, w, &a)) return;
    // The pointer off the page, the window on top, and a few frames drawn.
    XTestFakeMotionEvent(dpy_, -1, 0, 0, CurrentTime);
    XRaiseWindow(dpy_, w);
    XSync(dpy_, False);
    std::this_thread::sleep_for(500ms);
    testsupport::save_window_picture(dpy_, w, name);
  }

};

TEST_F(FriendsE2eX11, TwoWindowsBecomeFriendsAndAConnectsFromTheCard) {
  testsupport::TempDir dir("od-friends-e2e"), certs("od-friends-e2e-ca");
  testing_relay::TestCa ca(certs.path);
  testing_relay::RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string()});
  MainWindow a(dir.path / "a", relay.ws_url(), ca.ca_cert),
      b(dir.path / "b", relay.ws_url(), ca.ca_cert, {"VN_PASSWORD=geheim77"});
  std::string ida, idb;
  ASSERT_TRUE(wait_for([&] { return !(ida = a.own_id()).empty() && !(idb = b.own_id()).empty(); }, 30s))
      << a.why() << b.why();

  ASSERT_TRUE(click(a, "nav:friends")) << a.why();
  ASSERT_TRUE(click(a, "friends:input")) << a.why();
  const std::string grouped = idb.substr(0, 3) + " " + idb.substr(3, 3) + " " + idb.substr(6);
  std::this_thread::sleep_for(500ms);  // a frame gives the field the keyboard first
  testsupport::type_keys(dpy_, grouped);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(click(a, "friends:send")) << a.why();
  // First the on-its-way text, then the relay's answer.
  EXPECT_TRUE(wait_for([&] { return a.has("friends:notice:Anfrage an " + grouped + " unterwegs - sie gilt erst, wenn er zustimmt."); }, 10s) ||
              a.has("friends:notice:Anfrage an " + grouped + " ist raus."))
      << a.why();
  EXPECT_TRUE(wait_for([&] { return a.has("friends:notice:Anfrage an " + grouped + " ist raus."); }, 20s)) << a.why();

  ASSERT_TRUE(click(b, "nav:friends")) << b.why();
  ASSERT_TRUE(wait_for([&] { return b.has("request:accept:" + ida); }, 25s)) << b.why();
  keep_shot(b, "friends-e2e-b-request");
  ASSERT_TRUE(click(b, "request:accept:" + ida)) << b.why();
  EXPECT_TRUE(wait_for([&] { return b.has("friend:" + ida); }, 10s)) << b.why();

  ASSERT_TRUE(wait_for([&] { return a.has("friend:online:" + idb); }, 25s)) << a.why();
  EXPECT_TRUE(a.has_prefix("friend:info:" + idb));
  keep_shot(a, "friends-e2e-a-friend");

  ASSERT_TRUE(click(a, "friend:connect:" + idb)) << a.why();
  // The ordinary connect path: the password prompt for B's ID, then a session to B.
  ASSERT_TRUE(wait_for([&] { return a.has("Abbrechen"); }, 10s)) << a.why();
  EXPECT_FALSE(a.has("friends:heading"));
  std::this_thread::sleep_for(500ms);  // the prompt's field takes the keyboard when it appears
  testsupport::type_keys(dpy_, "geheim77");
  KeyCode enter = XKeysymToKeycode(dpy_, XK_Return);
  XTestFakeKeyEvent(dpy_, enter, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, enter, False, CurrentTime);
  XSync(dpy_, False);
  EXPECT_TRUE(wait_for([&] { return slurp(b.dir / "capture.log").find("auth: password ok") != std::string::npos; }, 30s))
      << "B records the request\n" << b.why() << a.why();
}

}  // namespace
