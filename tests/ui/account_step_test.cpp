// The main window's account sync against a real od-relay: the sync at start,
// the next one 120 s later, "Jetzt abgleichen" with its status line, and a
// refused token that signs this PC out.
#include "ui/account_step.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "account/account_sync.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/ui/mainwin_harness.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the main window's account code against a relay process started for the test, which is given
// one token, tok-ilse. Tests sign in first and build the app afterwards, so the app finds the
// session while starting.
class AccountStep : public ::testing::Test {
 protected:
  uitest::Harness h;
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  testing_relay::RelayProcess relay_{{"--insecure", "--token", "ilse:tok-ilse"}};
  std::optional<account::Session> session_;

  void SetUp() override {
    setenv("VN_ALLOW_INSECURE_RELAY", "1", 1);
    // Set before a test touches account or partner files, so paths derived from HOME lie in the
    // harness's directory.
    setenv("HOME", h.cfg.dir.path.c_str(), 1);
    i18n::set_language(i18n::kGerman);
    app_core::HostStateInit init;
    init.relay_url = relay_.ws_url();
    h.shared = app_core::make_host_state(init);
    // Reads session_ at the time of the call, which is why sign_in() can still fill it after
    // SetUp().
    h.svc.load_session = [this] { return session_; };
  }
  // Stores the session twice: in the member for the loader above, and on disk for the checks that
  // load account.json again or expect it to be gone.
  void sign_in(std::string token) {
    session_ = account::Session{"ilse", std::move(token), 0};
    ASSERT_TRUE(account::save_session(*session_));
  }
  // Frames until the worker's outcome was applied (the busy flag clears after it posted).
  void until_applied(app_core::App& app) {
    // The limit is real time because the worker talks to a real process; moving the harness's time
    // forward wouldn't make it answer sooner.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      h.frame();
      bool posted = app.account.state->sync_outcome->with([](const auto& v) { return v.has_value(); });
      if (!app.account.state->account_busy->load() && !posted) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "no sync outcome within 30 s";
  }
};

TEST_F(AccountStep, SyncsAtStartThenEvery120SecondsAndTakesTheAccountsDevices) {
  sign_in("tok-ilse");
  // Another PC of the account left a device at the relay.
  partners::Book other;
  other.entries.push_back({.id = "111222333", .name = "Kasse", .at = partners::unix_now() - 50});
  // Sent straight to the relay under the same token, without the app, in the role of the second
  // PC.
  ASSERT_TRUE(account::sync_devices(relay_.ws_url(), "tok-ilse", account::to_sync_devices(other)));
  partners::Book mine;
  mine.entries.push_back({.id = "444555666", .name = "Werkstatt", .at = partners::unix_now() - 40});
  // Must be on disk before the sync, so that the result shows a merge: one local entry plus one
  // from the relay makes two.
  partners::save(mine);

  auto& app = h.build();
  EXPECT_EQ(app.account.session_token, "tok-ilse");
  h.frame();
  // Either state proves the start, as a quick worker may already have posted its outcome when this
  // is checked.
  EXPECT_TRUE(app.account.state->account_busy->load() || app.account.state->sync_outcome->with([](const auto& v) {
    return v.has_value();
  })) << "the first frame starts a sync";
  until_applied(app);
  EXPECT_EQ(app.account.state->account_status, "Geräteliste aktualisiert.");
  auto book = partners::load();
  ASSERT_EQ(book.entries.size(), 2u);
  EXPECT_EQ(book.entries[1].name, "Kasse");
  EXPECT_GT(account::load_session()->synced, 0u) << "the sync time is kept in account.json";

  // The due time marks whether a sync has started: it stays put at 119 s and moves on after 2 s
  // more, at 121 s.
  auto first_due = app.account.state->next_sync;
  h.frame(119s);
  EXPECT_EQ(app.account.state->next_sync, first_due) << "not before 120 s";
  EXPECT_FALSE(app.account.state->account_busy->load());
  h.frame(2s);
  EXPECT_GT(app.account.state->next_sync, first_due) << "the automatic sync started";
  until_applied(app);
  // This sync brings nothing new, so the text differs from the one after the first sync.
  EXPECT_EQ(app.account.state->account_status, "Alles auf dem neuesten Stand.");
}

TEST_F(AccountStep, SyncNowShowsItsStatusAndIsOffWhileASyncRuns) {
  sign_in("tok-ilse");
  auto& app = h.build();
  until_applied(app);
  app.page = app_core::kPageSettings;
  app.settings.settings_tab = 2;
  // Removes the text of the sync at start, so anything found later comes from the clicks.
  app.account.state->account_status.clear();
  // While a sync runs the button does nothing.
  app.account.state->account_busy->store(true);
  // The click itself succeeds because the button is still there; only its effect is missing.
  ASSERT_TRUE(h.click("acc.sync_now"));
  EXPECT_TRUE(app.account.state->account_status.empty());
  // Cleared by hand, since the flag was also set by hand and no worker is running that would do
  // it.
  app.account.state->account_busy->store(false);
  ASSERT_TRUE(h.click("acc.sync_now"));
  // Two texts are accepted because the sync may already be over when the click returns.
  EXPECT_TRUE(app.account.state->account_status == "Gleiche ab …" ||
              app.account.state->account_status == "Alles auf dem neuesten Stand.")
      << app.account.state->account_status;
  until_applied(app);
  EXPECT_EQ(app.account.state->account_status, "Alles auf dem neuesten Stand.");
}

TEST_F(AccountStep, ARefusedTokenSignsThisPcOutAndKeepsItsPartners) {
  // The relay was started with tok-ilse only, so it turns this token down.
  sign_in("tok-stale");
  partners::Book mine;
  mine.entries.push_back({.id = "444555666", .name = "Werkstatt", .at = partners::unix_now() - 40});
  partners::save(mine);
  auto& app = h.build();
  until_applied(app);
  EXPECT_EQ(app.account.state->account_status, "Anmeldung abgelaufen – bitte neu anmelden.");
  EXPECT_FALSE(app.account.session_token);
  EXPECT_FALSE(app.account.state->account);
  EXPECT_FALSE(std::filesystem::exists(account::session_path()));
  // Signing out removes the session but leaves the local partner list alone.
  EXPECT_EQ(partners::load().entries.size(), 1u);
  // 200 s is well past the interval of 120 s, so a sync still planned would start in this frame.
  h.frame(200s);
  EXPECT_FALSE(app.account.state->account_busy->load()) << "signed out: no further sync";
}

}  // namespace
