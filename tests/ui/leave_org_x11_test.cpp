// "Organisation verlassen" in a real `ondara` window on the test X server, elevated through
// a stand-in pkexec, against a real od-relay: a failed leave shows what the elevated copy
// said and changes nothing; a successful one shows the PC outside the organisation and
// offers the button no more.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "account/setup_claim.hpp"
#include "base/json.hpp"
#include "host/host_control.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::wait_for;

// pkexec(1) as the window meets it: a clean environment, the caller in PKEXEC_UID. In
// "offline" mode the elevated copy is pointed at a relay that does not answer.
constexpr const char* kStandIn = R"SH(#!/bin/sh
dir=$(dirname "$0")
if [ "$(cat "$dir/mode")" = offline ]; then
  for a do
    shift
    case "$a" in VN_RELAY=*) a="VN_RELAY=ws://127.0.0.1:9/vn/ws" ;; esac
    set -- "$@" "$a"
  done
fi
exec env -i PKEXEC_UID="$(id -u)" HOME="$dir/root-home" USER=root LOGNAME=root SHELL=/bin/sh \
  PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"
)SH";

const std::string kMember = "org-status:Dieser PC gehört der Organisation Nr. 7.";
const std::string kNone =
    "org-status:Dieser PC gehört keiner Organisation - Verbindungen nur mit Passwort oder Bestätigung.";
const std::string kLeave = "Organisation verlassen";

class LeaveOrgX11 : public testsupport::XTestDisplayTest {
 protected:
  const std::string secret_ = std::string(40, 'c') + std::string(24, '5');
  testsupport::TempDir tmp_{"od-leavex11"};
  fs::path data_ = tmp_.path / "relay", cfg_ = tmp_.path / "cfg", bin_ = tmp_.path / "bin";
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  std::unique_ptr<testing_relay::RelayProcess> relay_;
  std::unique_ptr<testsupport::GuiOndara> app_;

  void SetUp() override {
    testsupport::XTestDisplayTest::SetUp();
    if (HasFatalFailure()) return;
    for (const auto& d : {data_, cfg_, bin_, bin_ / "root-home"}) fs::create_directories(d);
    ASSERT_EQ(testing_relay::add_ostwerk(data_), "");
    relay_ = std::make_unique<testing_relay::RelayProcess>(std::vector<std::string>{"--insecure"}, data_);
    std::ofstream(bin_ / "pkexec") << kStandIn;
    fs::permissions(bin_ / "pkexec", fs::perms::owner_all);
    set_mode("run");
    std::ofstream(cfg_ / "identity.txt") << secret_;
    ::chmod((cfg_ / "identity.txt").c_str(), 0600);
    // Sessions without asking, so no prompt comes up over the window.
    std::ofstream(cfg_ / "consent.json") << R"({"consent":"unattended","indicator":false})";
    enrol();
  }
  void TearDown() override {
    app_.reset();
    relay_.reset();
    testsupport::XTestDisplayTest::TearDown();
  }
  void set_mode(const char* m) { std::ofstream(bin_ / "mode") << m; }

  // The PC registers once with its identity and joins organisation 7 with a set-up code.
  void enrol() {
    auto host = testing_relay::Client::open(relay_->ws_url());
    ASSERT_TRUE(host.text(net::host_register_text(secret_, "Kasse", false)));
    auto reg = host.expect<net::Registered>();
    ASSERT_TRUE(reg);
    auto made = account::relay_api_call(relay_->ws_url(), "setup/create", "tok-ilse-1",
                                        json{{"password", "Kasse-1234"}}.dump());
    ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
    std::string code = json::parse(made->body).at("code");
    auto claimed = account::post_json(account::relay_api_url(relay_->ws_url(), "setup/claim"),
                                      account::claim_body(code, reg->id, "Kasse", secret_));
    ASSERT_TRUE(claimed && claimed->status == 200);
    ASSERT_TRUE(owned());
  }
  bool owned() {
    auto r = account::post_json(account::relay_api_url(relay_->ws_url(), "org/device/status"),
                                json{{"secret", secret_}}.dump());
    return r && r->status == 200 && json::parse(r->body).value("owned", false);
  }
  bool click(Window w, const std::string& name) { return testsupport::click_when_settled(dpy_, w, *app_, name); }
  std::optional<std::string> item_starting(const std::string& prefix) {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with(prefix)) return name;
    return std::nullopt;
  }
  std::string why() { return "\nitems:\n" + testsupport::slurp(cfg_ / "items.txt") + "\nstderr:\n" + app_->err(); }
};

TEST_F(LeaveOrgX11, AFailedLeaveShowsTheElevatedErrorAndASuccessfulOneEndsTheMembership) {
  app_ = std::make_unique<testsupport::GuiOndara>(cfg_, relay_->ws_url(), std::vector<std::string>{},
                                                  std::vector<std::string>{"PATH=" + bin_.string() + ":/usr/bin:/bin"});
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 30s))
      << app_->err();
  ASSERT_TRUE(click(w, "nav:settings")) << why();
  ASSERT_TRUE(click(w, "tab:set.general")) << why();
  ASSERT_TRUE(wait_for([&] { return app_->item(kMember).has_value(); }, 20s)) << why();

  // The elevated copy cannot reach the relay: it ends with 0 and says why on its error output.
  set_mode("offline");
  ASSERT_TRUE(click(w, kLeave)) << why();
  std::optional<std::string> error;
  ASSERT_TRUE(wait_for([&] { return (error = item_starting("error:ging nicht: ")).has_value(); }, 30s)) << why();
  EXPECT_TRUE(app_->item(kMember)) << why();
  EXPECT_TRUE(app_->item(kLeave)) << "the button stays for another try" << why();
  EXPECT_TRUE(owned());

  set_mode("run");
  ASSERT_TRUE(click(w, kLeave)) << why();
  ASSERT_TRUE(wait_for([&] { return app_->item(kNone).has_value(); }, 30s)) << why();
  EXPECT_FALSE(owned());
  EXPECT_TRUE(wait_for([&] { return !app_->item(kLeave) && !item_starting("error:"); }, 5s))
      << "neither the button nor the old error stays" << why();
  EXPECT_FALSE(app_->item(kMember));
}

}  // namespace
