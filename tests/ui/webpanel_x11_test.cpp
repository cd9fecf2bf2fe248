// The signed-in main window with the real WebKitGTK under Xvfb: od-relay, a headless
// host, the web app's pages from a local server (VN_MEET), a recording xdg-open and
// xfreerdp first in PATH. The page shows in the page column, reports what it was
// given and drives the window through its requests; the switch and a missing
// library leave the built-in screens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "net/account_session.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/headless_host.hpp"
#include "tests/support/page_server.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tests/support/x11_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_relay::RelayProcess;
using testsupport::slurp;
using testsupport::wait_for;
using Ondara = testsupport::GuiOndara;

const std::string kApp = std::string(testsupport::kWebAppHead) + R"js(function post(o) { window.ipc.postMessage(JSON.stringify(o)); }
function poll() {
  fetch('{{BASE}}/next').then(function (r) { return r.text(); }).then(function (js) {
    if (js) { try { (0, eval)(js); } catch (e) { report('error', String(e)); } }
    setTimeout(poll, js ? 0 : 100);
  }, function () { setTimeout(poll, 500); });
}
poll();
</script>
<iframe src="{{OTHER}}/frame.html" width="40" height="40"></iframe>
</body></html>)js";

class WebPanelX11 : public ::testing::Test {
 protected:
  testsupport::TempDir tmp{"od-wpx11"};
  fs::path relay_data = tmp.path / "relay", cfg = tmp.path / "cfg", bin = tmp.path / "bin";
  const std::string token = "tok-panel-7";
  std::unique_ptr<RelayProcess> relay;
  testsupport::PageServer server{{{"/devices.html", kApp}, {"/frame.html", testsupport::kCrossOriginFrame}}};
  std::unique_ptr<Ondara> app;
  Display* dpy = nullptr;

  void SetUp() override {
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    fs::create_directories(relay_data);
    for (const std::string& args : {std::string("account add --handle webuser --email web@ostwerk.de --name Web"),
                                   "token add --handle webuser --token " + token}) {
      std::string cmd = ONDARA_BUILD_DIR "/relay/od-relay admin --data '" + relay_data.string() + "' " + args + " >/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--insecure"}, relay_data);
    // The system browser and the RDP client: each records its arguments, one line per start.
    fs::create_directories(bin);
    for (const char* name : {"xdg-open", "xfreerdp"}) {
      std::ofstream(bin / name) << "#!/bin/sh\ncat >/dev/null 2>&1 </dev/stdin &\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '"
                                << (tmp.path / (std::string(name) + ".txt")).string() << "'\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    // Signed in: account.json under the window's HOME, sealed as the window reads it.
    fs::create_directories(cfg);
    testsupport::EnvGuard env{"HOME", "APPDATA", "VN_CONFIG"};
    setenv("HOME", cfg.c_str(), 1);
    setenv("VN_CONFIG", cfg.c_str(), 1);
    ASSERT_TRUE(account::save_session({"webuser", token, 0}));
  }
  void TearDown() override {
    app.reset();
    relay.reset();
    if (dpy) XCloseDisplay(dpy);
  }

  // `meet`: the web app's base (VN_MEET); empty: none, so the relay's host is the base.
  void start(std::vector<std::string> env = {}, std::string program = ONDARA_BUILD_DIR "/ondara",
             std::optional<std::string> meet = std::nullopt) {
    std::string base = meet.value_or(server.base() + "///");
    if (!base.empty()) env.push_back("VN_MEET=" + base);
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    app = std::make_unique<Ondara>(cfg, relay->ws_url(), std::vector<std::string>{}, std::move(env), std::move(program));
  }
  Window main_window() {
    Window w = 0;
    wait_for([&] { return (w = testsupport::window_of_pid(dpy, app->pid(), true)) != 0; }, 60s);
    return w;
  }
  unsigned long pixel(Window w, int x, int y) {
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), x, y, &rx, &ry, &child);
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), rx, ry, 1, 1, AllPlanes, ZPixmap);
    unsigned long p = img ? XGetPixel(img, 0, 0) & 0xffffff : 0;
    if (img) XDestroyImage(img);
    return p;
  }
  static bool green(unsigned long p) {
    int r = int(p >> 16 & 255), g = int(p >> 8 & 255), b = int(p & 255);
    return std::abs(r - 18) <= 3 && std::abs(g - 171) <= 3 && std::abs(b - 52) <= 3;
  }
  std::string recorded(const char* name) const { return slurp(tmp.path / (std::string(name) + ".txt")); }
  std::string why() const {
    return "\ncapture.log:\n" + app->log() + "\nstderr:\n" + app->err().substr(0, 4000) + "\nitems:\n" +
           slurp(cfg / "items.txt");
  }
  // A headless host with the password geheim77, confirming by itself.
  std::unique_ptr<testsupport::HeadlessHost> start_host() {
    const fs::path dir = tmp.path / "host";
    fs::create_directories(dir);
    const char* display = std::getenv("DISPLAY");
    return std::make_unique<testsupport::HeadlessHost>(
        ONDARA_BUILD_DIR "/ondara",
        std::vector<std::string>{"VN_RELAY=" + relay->ws_url(), "VN_ALLOW_INSECURE_RELAY=1", "VN_PASSWORD=geheim77",
                                 "VN_AUTOCONFIRM=1", "VN_TESTHOST=1", "VN_CONFIG=" + dir.string(),
                                 "HOME=" + dir.string(), "PATH=/usr/bin:/bin",
                                 "VN_REGISTRY_ROOT=" + (dir / "registry").string(),
                                 std::string("DISPLAY=") + (display ? display : ":0")});
  }
  void post(const std::string& request_js) { server.queue_script("post(" + request_js + ");"); }
};

TEST_F(WebPanelX11, TheSignedInWindowShowsTheWebAppAndCarriesOutItsRequests) {
  auto host_ptr = start_host();
  auto& host = *host_ptr;
  auto id = host.id(30s);
  ASSERT_TRUE(id) << "the headless host has no ID";

  start();
  Window w = main_window();
  ASSERT_NE(w, 0u) << why();
  auto started = server.wait_report("start", 150s);
  ASSERT_TRUE(started) << "the page never reported" << why();
  EXPECT_EQ(*started, "{\"url\":\"" + server.base() + "/devices.html?embed=win&lang=de#od_session=" + token +
                          "\",\"native\":\"{\\\"platform\\\":\\\"win\\\",\\\"version\\\":\\\"0.42.60\\\",\\\"caps\\\":"
                          "[\\\"connect\\\",\\\"teamviewer\\\",\\\"meeting\\\",\\\"open\\\",\\\"rdp\\\"]}\","
                          "\"embedded\":true,\"token\":\"" + token + "\"}");

  // The page fills the page column; rail and header are the window's own.
  std::optional<testsupport::ItemRect> area;
  ASSERT_TRUE(wait_for([&] { return (area = app->item("webpanel:area")).has_value(); }, 30s)) << why();
  const int cx = area->cx(), cy = area->cy(), corner_x = area->x0 + 15, corner_y = area->y1 - 15;
  ASSERT_TRUE(wait_for([&] { return green(pixel(w, cx, cy)); }, 90s)) << std::hex << pixel(w, cx, cy) << why();
  EXPECT_TRUE(green(pixel(w, corner_x, corner_y)));
  EXPECT_FALSE(green(pixel(w, 28, cy))) << "the rail";
  EXPECT_FALSE(green(pixel(w, cx, 24))) << "the header";
  EXPECT_TRUE(app->item("nav:home"));

  // Only a checked address reaches the browser; another origin that a script follows without
  // the user's press is refused in the view and goes nowhere; a file: window and a bad
  // gateway port reach nothing.
  const std::string other = server.other_origin() + "/elsewhere.html";
  post("{type: 'open', url: 'HTTPS://example.org/caps'}");
  post("{type: 'open', url: 'https://example.org/a b'}");
  post("{type: 'rdp', host: 'pc1', gateway: 'gw.example.org:99999'}");
  server.queue_script("window.open('file:///etc/passwd');");
  server.queue_script("var a = document.createElement('a'); a.href = '" + other +
                      "'; document.body.appendChild(a); a.click();");
  post("{type: 'open', url: 'https://example.org/ok'}");
  ASSERT_TRUE(wait_for([&] { return recorded("xdg-open").find("example.org/ok") != std::string::npos; }, 60s))
      << recorded("xdg-open") << why();
  std::istringstream lines(recorded("xdg-open"));
  std::vector<std::string> opened;
  for (std::string l; std::getline(lines, l);) opened.push_back(l);
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"1|https://example.org/ok"}));
  EXPECT_FALSE(server.seen_path("/elsewhere.html"));
  EXPECT_EQ(recorded("xfreerdp"), "");
  // The cross-origin frame found no way to the bridge.
  auto frame = server.wait_report("frame", 30s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "done:");
  EXPECT_EQ(recorded("xdg-open").find("from-frame"), std::string::npos);
  // The same request with a valid port is handed to the RDP client.
  post("{type: 'rdp', host: 'pc1', gateway: 'gw.example.org:443', username: 'u', password: 'p'}");
  EXPECT_TRUE(wait_for([&] { return !recorded("xfreerdp").empty(); }, 30s)) << why();

  // A dialog hides the panel; it returns at the same bounds.
  std::ofstream(cfg / "inbox.txt") << "ondara://control/123456789";
  ASSERT_TRUE(wait_for([&] { return app->item("Abbrechen").has_value(); }, 30s)) << why();
  EXPECT_TRUE(wait_for([&] { return !green(pixel(w, corner_x, corner_y)); }, 30s)) << "the panel covers the dialog";
  auto cancel = app->item("Abbrechen");
  ASSERT_TRUE(cancel);
  std::this_thread::sleep_for(700ms);
  cancel = app->item("Abbrechen");
  testsupport::xtest_click(dpy, w, cancel->cx(), cancel->cy());
  EXPECT_TRUE(wait_for([&] { return green(pixel(w, corner_x, corner_y)) && green(pixel(w, cx, cy)); }, 30s)) << why();
  EXPECT_EQ(app->item("webpanel:area"), area);

  // "connect" with ID and password opens a session window to the host.
  post("{type: 'connect', id: '" + *id + "', password: 'geheim77'}");
  std::optional<pid_t> session_window;
  EXPECT_TRUE(wait_for([&] { return (session_window = testsupport::child_with_arg(app->pid(), "--session-window")).has_value(); }, 30s))
      << why();
  EXPECT_TRUE(host.wait_line(std::regex(R"(TESTHOST session code: \d{4})"), 0, nullptr, 60s)) << why();
  // Its window would cover the main window from here on.
  if (session_window) ::kill(*session_window, SIGKILL);

  // "meetings" shows the meetings side; the start page brings the panel back.
  post("{type: 'meetings'}");
  ASSERT_TRUE(wait_for([&] { return app->item("meet.title").has_value(); }, 30s)) << why();
  EXPECT_TRUE(wait_for([&] { return !green(pixel(w, cx, cy)); }, 30s));
  auto home = app->item("nav:home");
  ASSERT_TRUE(home);
  testsupport::xtest_click(dpy, w, home->cx(), home->cy());
  ASSERT_TRUE(wait_for([&] { return green(pixel(w, cx, cy)); }, 30s)) << why();

  // "signed_out": account.json goes, the panel goes, the built-in start page is back.
  const fs::path account = cfg / ".config" / "vantora" / "account.json";
  ASSERT_TRUE(fs::exists(account));
  post("{type: 'signed_out'}");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(account); }, 30s)) << why();
  EXPECT_TRUE(wait_for([&] { return app->item("field:partner").has_value(); }, 30s)) << why();
  EXPECT_TRUE(wait_for([&] { return !green(pixel(w, cx, cy)); }, 30s));
  EXPECT_FALSE(app->item("webpanel:area"));
}

TEST_F(WebPanelX11, SwitchedOffTheBuiltInScreensShowAndTheServerSeesNothing) {
  start({"OD_NO_WEBPANEL="});
  ASSERT_NE(main_window(), 0u) << why();
  ASSERT_TRUE(wait_for([&] { return app->item("field:partner").has_value(); }, 60s)) << why();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(app->item("webpanel:area"));
}

TEST_F(WebPanelX11, WithoutTheLibraryTheBuiltInScreensStay) {
  // The program alone in an empty folder, and the write-out folder blocked by a file.
  const fs::path lone = tmp.path / "lone" / "ondara";
  fs::create_directories(lone.parent_path());
  fs::copy_file(ONDARA_BUILD_DIR "/ondara", lone);
  fs::create_directories(cfg / ".local" / "share" / "Ondara");
  std::ofstream(cfg / ".local" / "share" / "Ondara" / "webview2") << "in the way";
  start({}, lone.string());
  ASSERT_NE(main_window(), 0u) << why();
  const std::string line = "webpanel: WebView2 loader not available - using the built-in screens";
  ASSERT_TRUE(wait_for([&] { return app->log().find(line) != std::string::npos; }, 60s)) << why();
  ASSERT_TRUE(wait_for([&] { return app->item("field:partner").has_value(); }, 30s)) << why();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(app->item("field:partner"));
  EXPECT_FALSE(app->item("webpanel:area"));
  EXPECT_TRUE(server.requests().empty());
  std::string log = app->log();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "tried once";
}

// Where the web app is not (od-relay itself answers 404; a server whose page is not
// the app), the signed-in window keeps the built-in start page, as without the engine.
TEST_F(WebPanelX11, WithoutTheWebAppAtItsBaseTheBuiltInScreensStay) {
  testsupport::PageServer not_app{{{"/devices.html", R"({"error":"not found"})"}}};
  const struct {
    const char* what;
    std::string meet;
    std::string line;
  } cases[] = {
      {"the relay's host", "", "webpanel: the web app is not there (HTTP 404) - using the built-in screens"},
      {"a page that is not the app", not_app.base(),
       "webpanel: the web app is not there (the page is not HTML) - using the built-in screens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start({}, ONDARA_BUILD_DIR "/ondara", c.meet);
    ASSERT_NE(main_window(), 0u) << why();
    ASSERT_TRUE(wait_for([&] { return app->log().find(c.line) != std::string::npos; }, 60s)) << why();
    ASSERT_TRUE(wait_for([&] { return app->item("field:partner").has_value(); }, 30s)) << why();
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(app->item("field:partner"));
    EXPECT_FALSE(app->item("webpanel:area"));
    app.reset();
  }
}

}  // namespace
