// Sign-in with a real browser: login opens the authorization URL through the real
// xdg-open, whose BROWSER launcher starts Debian's headless Chromium with remote
// debugging; the test fills in the relay's page over the DevTools protocol.
#include "account/browser_login.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/json.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/curl_browser.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kPassword = "Sonnen-Blume-42";

class ChromiumSignIn : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                             "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY"};
  testsupport::TempDir dir_{"od-chromium-signin"}, data_{"od-chromium-relay"};
  std::optional<testing_relay::RelayProcess> relay_;
  int next_id_ = 1;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium)) << "Debian's chromium package is not installed (scripts/install-deps.sh)";
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    std::string admin = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.path.string() + "' ";
    ASSERT_EQ(std::system((admin + "account add --handle ilse --email ilse@ostwerk.de --name Ilse").c_str()), 0);
    ASSERT_EQ(std::system(("printf '%s\\n' '" + std::string(kPassword) + "' | " + admin + "password ilse@ostwerk.de").c_str()), 0);
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
    // Without a display xdg-open hands the link to $BROWSER. The launcher starts the
    // browser in the background and returns, as a desktop's opener does.
    // What the browser keeps apart from its profile (the folder of its instance socket,
    // which it leaves behind, and its crash reports) goes below the test's folder too.
    fs::path launcher = dir_.path / "browser", own = browser_dir();
    for (const char* d : {"tmp", "config", "cache"}) fs::create_directories(own / d);
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << "export TMPDIR='" << (own / "tmp").string() << "' XDG_CONFIG_HOME='"
                            << (own / "config").string() << "' XDG_CACHE_HOME='" << (own / "cache").string() << "'\n"
                            << kChromium << " --headless=new --no-sandbox --disable-gpu --no-first-run"
                            << " --no-default-browser-check --disable-dev-shm-usage --password-store=basic"
                            << " --remote-debugging-port=0 --user-data-dir='" << (own / "profile").string()
                            << "' \"$1\" >/dev/null 2>&1 &\necho $! > '" << (dir_.path / "pid").string() << "'\n";
    fs::permissions(launcher, fs::perms::owner_all);
    setenv("BROWSER", launcher.c_str(), 1);
  }
  void TearDown() override { stop_browser(); }

  fs::path browser_dir() const { return dir_.path / "chromium"; }

  void stop_browser() {
    std::ifstream in(dir_.path / "pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid, SIGKILL);
    }
    // Its helpers too (the crash handler is left to the init process) before their files go.
    testsupport::end_processes_in(browser_dir());
    std::error_code ec;
    fs::remove(dir_.path / "pid", ec);
    fs::remove_all(browser_dir() / "profile", ec);
  }

  // The DevTools WebSocket of the page that shows the relay's sign-in page.
  std::optional<testing_relay::Client> page() {
    for (int i = 0; i < 300; ++i) {
      std::ifstream port_file(browser_dir() / "profile" / "DevToolsActivePort");
      int port = 0;
      if (port_file >> port && port > 0) {
        auto list = testsupport::curl_request("http://127.0.0.1:" + std::to_string(port) + "/json/list");
        auto j = json::parse(list.body, nullptr, false);
        if (j.is_array())
          for (const auto& t : j)
            if (t.value("type", "") == "page" && t.value("url", "").find("/oauth/start") != std::string::npos)
              return testing_relay::Client::open(t.value("webSocketDebuggerUrl", ""));
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  json evaluate(testing_relay::Client& c, const std::string& expression) {
    int id = next_id_++;
    c.text(json({{"id", id}, {"method", "Runtime.evaluate"}, {"params", {{"expression", expression}}}}).dump());
    for (int i = 0; i < 50; ++i) {
      auto f = c.next(5s);
      if (!f) return json();
      auto j = json::parse(f->data, nullptr, false);
      if (j.is_object() && j.value("id", 0) == id) return j["result"]["result"].value("value", json());
    }
    return json();
  }
  Result<account::Session> run(const std::string& button, std::string& seen_title) {
    std::atomic<bool> cancel{false};
    browser_login::LoginOptions opt;
    opt.wait_limit = 90s;
    auto done = std::async(std::launch::async, [&] { return browser_login::login(relay_->ws_url(), "de", cancel, opt); });
    auto c = page();
    if (!c) {
      cancel = true;
      ADD_FAILURE() << "no page with the sign-in appeared in the browser";
      return done.get();
    }
    for (int i = 0; i < 100 && evaluate(*c, "!!document.getElementById('" + button + "')") != json(true); ++i)
      std::this_thread::sleep_for(100ms);
    evaluate(*c, "document.getElementById('email').value='ilse@ostwerk.de';"
                 "document.getElementById('password').value='" + std::string(kPassword) + "';"
                 "document.getElementById('" + button + "').click(); true");
    // The loopback listener's page; it closes itself after 1.5 s.
    for (int i = 0; i < 100 && seen_title.empty(); ++i) {
      auto t = evaluate(*c, "document.location.href.startsWith('http://127.0.0.1:') && "
                            "!document.location.href.includes('/vn/') ? document.title : ''");
      if (t.is_string()) seen_title = t.get<std::string>();
      if (seen_title.empty()) std::this_thread::sleep_for(50ms);
    }
    if (done.wait_for(60s) != std::future_status::ready) cancel = true;
    return done.get();
  }
};

TEST_F(ChromiumSignIn, AllowSignsInAndDeclineRefuses) {
  std::string title;
  auto s = run("allow", title);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(title, "Angemeldet");
  EXPECT_EQ(s->user, "Ilse");
  auto echo = account::relay_api_call(relay_->ws_url(), "echo", s->token, std::nullopt);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  stop_browser();

  title.clear();
  auto denied = run("deny", title);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Anmeldung abgelehnt");
  EXPECT_EQ(title, "Nicht angemeldet");
}

}  // namespace
