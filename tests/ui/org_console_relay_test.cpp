// The organisation console against a real od-relay: a tab loads once, a set-up code
// is made from the form and its link copied, and shares are transferred with one
// call per former admin.
#include "ui/org_console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "account/relay_call.hpp"
#include "app/i18n.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the console's logic without drawing it, against a relay process with its own data folder.
// SetUp fills that folder, starts the relay on it and wraps the real call so that each answered
// request is noted in calls_. The test changes the form fields, hands actions to handle_actions()
// and then keeps calling console_update() through until(), which lets finished work show up in the
// console. The workers have their own threads, so calls_ is read and written under mu_.
class OrgConsoleRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  testing_relay::ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir data_{"od-console-relay"};
  std::optional<testing_relay::RelayProcess> relay_;
  app_org::Console c_;
  app_org::Owner o_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_;  // path, body
  std::vector<std::string> clip_;

  void SetUp() override {
    i18n::set_language(i18n::kGerman);
    // The records are written by the admin command before the relay is started on the same folder.
    // The order matters: the organisation and the account must exist before the membership and the
    // token refer to them.
    for (const char* args : {"account add --handle ilse --email ilse@ostwerk.de --name Ilse", "org add --number 7 --name Ostwerk",
                             "member add --org 7 --handle ilse --admin", "token add --handle ilse --token tok-ilse-1"}) {
      std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.path.string() + "' " + args;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
    o_.relay_url = relay_->ws_url();
    o_.token = "tok-ilse-1";
    o_.set_clipboard = [this](const std::string& t) { clip_.push_back(t); };
    auto real = account::relay_call();
    // Recorded once the relay has answered.
    c_.call = [this, real](std::string_view u, std::string_view p, std::string_view t, const std::optional<std::string>& b) {
      // The call runs outside the lock, so a slow answer neither holds up other workers nor blocks
      // the test while it looks at calls_.
      auto r = real(u, p, t, b);
      std::lock_guard lk(mu_);
      calls_.emplace_back(std::string(p), b.value_or(""));
      return r;
    };
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [p, b] : calls_) out.push_back(p);
    return out;
  }
  // Updates until `done` holds (the workers run on threads of their own).
  template <class F>
  bool until(F done) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      app_org::console_update(c_, o_);
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(OrgConsoleRelay, LoadsTheShownTabOnceMakesASetupCodeAndTransfersShares) {
  ASSERT_TRUE(until([&] { return c_.loaded == org::OrgTab::Devices && !c_.loading->load(); }));
  EXPECT_TRUE(app_org::is_admin(c_.page.data.me));
  // Twenty more updates on a loaded tab must not cause another request.
  for (int i = 0; i < 20; ++i) app_org::console_update(c_, o_);
  EXPECT_EQ(paths(), (std::vector<std::string>{"org/me", "org/devices"})) << "one load, who the user is only once";

  c_.page.setup.password = " Kasse-1234 ";
  c_.page.setup.count = 3;
  app_org::handle_actions(c_, o_, {app_org::CreateSetupCode{}});
  // Also stops on an error notice, so that a refused request fails at once with its text and not
  // after 30 s.
  ASSERT_TRUE(until([&] { return c_.page.setup.created.has_value() || c_.notice_error; })) << c_.notice;
  ASSERT_TRUE(c_.page.setup.created) << c_.notice;
  EXPECT_EQ(c_.notice, "Code erstellt, Link kopiert.");
  ASSERT_EQ(clip_.size(), 1u);
  EXPECT_NE(clip_[0].find("/setup/" + c_.page.setup.created->code), std::string::npos) << clip_[0];

  c_.page.transfer_email = " ilse@ostwerk.de ";
  // Lets a running load finish first, as its requests could otherwise land in the list after it is
  // cleared.
  ASSERT_TRUE(until([&] { return !c_.loading->load(); }));
  {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  c_.notice.clear();
  app_org::handle_actions(c_, o_, {app_org::TransferShares{{4, 9}}});
  auto transfers = [&] {
    std::lock_guard lk(mu_);
    return std::count_if(calls_.begin(), calls_.end(), [](const auto& c) { return c.first == "org/shares/transfer"; });
  };
  // A call is noted before its result reaches the console, so two noted calls alone do not mean
  // that the final notice is there yet.
  ASSERT_TRUE(until([&] { return transfers() == 2 && !c_.notice.empty(); })) << c_.notice;
  EXPECT_EQ(c_.notice, "0 Freigaben übergeben.");
  // Taken only now, because transfers() locks mu_ itself and a std::mutex must not be locked twice
  // by one thread.
  std::lock_guard lk(mu_);
  // Sorted, so the order in which the two calls finish does not matter, while a call made twice
  // would still be noticed. The bodies also show the address without the spaces typed around it.
  std::multiset<std::string> bodies;
  for (const auto& [p, b] : calls_)
    if (p == "org/shares/transfer") bodies.insert(b);
  EXPECT_EQ(bodies, (std::multiset<std::string>{R"({"from_user_id":4,"to_email":"ilse@ostwerk.de"})",
                                                R"({"from_user_id":9,"to_email":"ilse@ostwerk.de"})"}));
}

}  // namespace
