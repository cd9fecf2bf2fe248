// The set-up dialog of a real `ondara` window on the test X server against a real od-relay,
// elevated through a stand-in pkexec that refuses: the dialog names the organisation whose
// code it holds before anything is redeemed, and a refused installation shows only the
// refusal, never "Fertig".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

#include "tests/support/window_suite.hpp"
#include "tests/support/x11_items.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::wait_for;

const std::string kRefused = "error:Administrator-Rechte wurden abgelehnt";

class SetupLinkX11 : public testsupport::WindowSuite {
 protected:
  SetupLinkX11() : WindowSuite("setupx11") {}
  fs::path data_, cfg_, bin_;
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};

  void SetUp() override {
    WindowSuite::SetUp();
    if (HasFatalFailure()) return;
    data_ = dir_ / "relay", cfg_ = dir_ / "cfg", bin_ = dir_ / "bin";
    for (const auto& d : {data_, cfg_, bin_}) fs::create_directories(d);
    ASSERT_EQ(testing_relay::add_ostwerk(data_), "");
    relay_ = std::make_unique<testing_relay::RelayProcess>(std::vector<std::string>{"--insecure"}, data_);
    // pkexec(1) when the person dismisses its prompt.
    std::ofstream(bin_ / "pkexec") << "#!/bin/sh\nexit 126\n";
    fs::permissions(bin_ / "pkexec", fs::perms::owner_all);
    std::ofstream(cfg_ / "consent.json") << R"({"consent":"unattended","indicator":false})";
  }
  std::string create_code() {
    auto made = account::relay_api_call(relay_->ws_url(), "setup/create", "tok-ilse-1",
                                        json{{"password", "Kasse-1234"}, {"max_uses", 2}}.dump());
    EXPECT_TRUE(made && made->status == 200) << (made ? made->body : made.error().text());
    return made && made->status == 200 ? json::parse(made->body).value("code", "") : "";
  }
  // The code's row in the organisation's inbox: {uses, PCs that redeemed it}.
  std::pair<int, int> code_use(const std::string& code) {
    auto inbox = account::relay_api_call(relay_->ws_url(), "setup/inbox", "tok-ilse-1", std::nullopt);
    if (!inbox || inbox->status != 200) return {-1, -1};
    auto j = json::parse(inbox->body);
    int uses = -1, claimed = 0;
    for (const auto& p : j.value("pending", json::array()))
      if (p.value("code", "") == code) uses = p.value("uses", -1);
    for (const auto& c : j.value("claimed", json::array())) claimed += c.is_object() ? 1 : 0;
    return {uses, claimed};
  }
  // What a second start with the link hands the running window.
  void hand_over(const std::string& link) {
    std::ofstream(cfg_ / "inbox.txt.part") << link;
    fs::rename(cfg_ / "inbox.txt.part", cfg_ / "inbox.txt");
  }
  bool registered() {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with("own_id:") && name.find_first_of("0123456789") != std::string::npos) return true;
    return false;
  }
  bool has_item_starting(const std::string& prefix) {
    for (const auto& [name, r] : app_->items())
      if (name.starts_with(prefix)) return true;
    return false;
  }
  std::string why() { return "\nitems:\n" + testsupport::slurp(cfg_ / "items.txt") + "\nstderr:\n" + app_->err(); }
};

TEST_F(SetupLinkX11, TheLeadNamesTheOrganisationAndARefusedInstallationShowsOnlyTheRefusal) {
  std::string code = create_code();
  ASSERT_FALSE(code.empty());
  app_ = std::make_unique<testsupport::GuiOndara>(cfg_, relay_->ws_url(), std::vector<std::string>{},
                                                  std::vector<std::string>{"PATH=" + bin_.string() + ":/usr/bin:/bin"});
  Window w = 0;
  ASSERT_TRUE(wait_for([&] { return (w = testsupport::window_of_pid(dpy_, app_->pid(), true)) != 0; }, 30s))
      << app_->err();
  ASSERT_TRUE(wait_for([&] { return registered(); }, 40s)) << why();

  // A code nobody made: the lead names nobody.
  hand_over("ondara://setup/Unbekannt-77");
  ASSERT_TRUE(wait_for(
      [&] { return app_->item("setup-lead:Wer den Link erzeugt hat, nimmt dieses Gerät in seine Liste auf.").has_value(); },
      30s))
      << why();
  ASSERT_TRUE(testsupport::click_when_settled(dpy_, w, *app_, "Abbrechen")) << why();
  ASSERT_TRUE(wait_for([&] { return !has_item_starting("setup-lead:"); }, 10s)) << why();

  hand_over("ondara://setup/" + code);
  const std::string named = "setup-lead:Ostwerk möchte dieses Gerät in seine Liste aufnehmen.";
  ASSERT_TRUE(wait_for([&] { return app_->item(named).has_value(); }, 30s)) << why();
  EXPECT_EQ(code_use(code), std::make_pair(0, 0)) << "looking the name up redeems nothing";

  ASSERT_TRUE(testsupport::click_when_settled(dpy_, w, *app_, "Einrichten und installieren")) << why();
  ASSERT_TRUE(wait_for([&] { return app_->item(kRefused).has_value(); }, 30s)) << why();
  EXPECT_EQ(code_use(code), std::make_pair(1, 1)) << "the claim went through before the installation was asked";
  // A few more frames: "Fertig" never joins the refusal.
  for (int i = 0; i < 5; ++i) {
    auto v = app_->items_version();
    wait_for([&] { return app_->items_version() != v; }, 3s);
    EXPECT_FALSE(has_item_starting("setup-done:")) << why();
    EXPECT_TRUE(app_->item(kRefused)) << why();
  }
  EXPECT_TRUE(app_->item("OK")) << "the dialog can be closed" << why();
}

}  // namespace
