// Device sync between two configuration folders of one account through a real
// od-relay on loopback, and the relay's refusals of bad bodies.
#include "account/account_sync.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/i18n.hpp"
#include "base/json.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One PC: its own configuration folder (HOME for account.json, VN_CONFIG for partners.json).
struct Pc {
  testsupport::TempDir dir{"od-acc-pc"};
  app_account::AccountState st;
  partners::Book book;

  void enter() const {
    setenv("HOME", dir.path.c_str(), 1);
    setenv("VN_CONFIG", dir.path.c_str(), 1);
  }
  // Starts a sync with the status text and applies its outcome once it came.
  void sync(const std::string& relay) {
    enter();
    app_account::start_sync(st, relay, book, true, Clock::now());
    auto until = Clock::now() + 30s;
    while (st.account_busy->load() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(st.account_busy->load()) << "the sync did not end within 30 s";
    app_account::apply_sync_outcome(st, relay, book, Clock::now());
  }
  partners::Partner* find(const std::string& id) {
    for (auto& p : book.entries)
      if (p.id == id) return &p;
    return nullptr;
  }
};

class DeviceSyncRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"HOME", "VN_CONFIG", "APPDATA", "VN_ALLOW_INSECURE_RELAY"};
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure", "--token", "ilse:tok-ilse", "--token", "tomas:tok-tomas"}};
  Pc a_, b_;

  void SetUp() override {
    i18n::set_language(i18n::kGerman);
    for (Pc* pc : {&a_, &b_}) {
      pc->enter();
      pc->st.account = account::Session{"ilse", "tok-ilse", 0};
      ASSERT_TRUE(account::save_session(*pc->st.account));
    }
  }
};

TEST_F(DeviceSyncRelay, TwoPcsOfOneAccountConvergeByChangeTime) {
  const std::string url = relay_.ws_url();
  // Change times near now: a tombstone from 1970 would be pruned at once.
  const uint64_t t = partners::unix_now() - 1000;
  struct Step {
    const char* what;
    Pc* pc;
    std::function<void(partners::Book&)> change;
    // After this PC and then the other one synced: the name both see, and whether it is deleted.
    std::string name;
    bool deleted;
    bool other_changed = true;
  };
  Step steps[] = {
      {"A adds a PC", &a_, [t](auto& b) { b.entries.push_back({.id = "111222333", .name = "Kasse", .secret = "pw", .at = t + 100}); },
       "Kasse", false},
      {"B renames it later", &b_, [t](auto& b) { b.entries[0].name = "Kasse 2", b.entries[0].at = t + 200; }, "Kasse 2", false},
      {"A's older rename loses", &a_, [t](auto& b) { b.entries[0].name = "alt", b.entries[0].at = t + 150; }, "Kasse 2", false, false},
      {"B removes it", &b_, [t](auto& b) { b.entries[0].deleted = true, b.entries[0].at = t + 300; }, "Kasse 2", true},
  };
  for (auto& s : steps) {
    Pc* other = s.pc == &a_ ? &b_ : &a_;
    s.change(s.pc->book);
    s.pc->sync(url);
    other->sync(url);
    s.pc->sync(url);
    for (Pc* pc : {&a_, &b_}) {
      auto* p = pc->find("111222333");
      ASSERT_TRUE(p) << s.what;
      EXPECT_EQ(p->name, s.name) << s.what;
      EXPECT_EQ(p->deleted, s.deleted) << s.what;
    }
    EXPECT_EQ(other->st.account_status, s.other_changed ? "Geräteliste aktualisiert." : "Alles auf dem neuesten Stand.")
        << s.what;
  }
  // The tombstone took A's saved password; the merged list was written to partners.json.
  EXPECT_FALSE(a_.find("111222333")->secret);
  a_.enter();
  auto saved = partners::load();
  ASSERT_EQ(saved.entries.size(), 1u);
  EXPECT_TRUE(saved.entries[0].deleted);
  // Nothing new: up to date, and the sync time is in account.json.
  a_.sync(url);
  EXPECT_EQ(a_.st.account_status, "Alles auf dem neuesten Stand.");
  a_.enter();
  auto session = account::load_session();
  ASSERT_TRUE(session);
  EXPECT_GT(session->synced, 0u);

  // Another account sees none of it.
  Pc tomas;
  tomas.enter();
  tomas.st.account = account::Session{"tomas", "tok-tomas", 0};
  tomas.sync(url);
  EXPECT_TRUE(tomas.book.entries.empty());
  EXPECT_EQ(tomas.st.account_status, "Alles auf dem neuesten Stand.");
}

TEST_F(DeviceSyncRelay, AnUnknownTokenEndsTheSessionAndAFailureKeepsIt) {
  a_.enter();
  a_.st.account = account::Session{"ilse", "expired", 0};
  ASSERT_TRUE(account::save_session(*a_.st.account));
  a_.book.entries.push_back({.id = "5", .at = 1});
  a_.sync(relay_.ws_url());
  EXPECT_FALSE(a_.st.account);
  EXPECT_EQ(a_.st.account_status, "Anmeldung abgelaufen – bitte neu anmelden.");
  EXPECT_FALSE(std::filesystem::exists(a_.dir.path / ".config" / "vantora" / "account.json"));
  EXPECT_EQ(a_.book.entries.size(), 1u) << "the partner list stays on this PC";

  // A relay that is gone: the transport's text, the session stays.
  b_.enter();
  b_.st.account = account::Session{"ilse", "tok-ilse", 0};
  b_.sync("ws://127.0.0.1:1/vn/ws");
  EXPECT_TRUE(b_.st.account);
  EXPECT_FALSE(b_.st.account_status.empty());
  EXPECT_NE(b_.st.account_status, "Anmeldung abgelaufen – bitte neu anmelden.");
}

TEST_F(DeviceSyncRelay, TheRelayRefusesBadBodiesAndChangesNothing) {
  const std::string url = relay_.ws_url();
  auto post = [&](const std::string& body) {
    auto r = account::relay_api_call(url, "account/data", "tok-ilse", body);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? int(r->status) : 0;
  };
  ASSERT_EQ(post(R"({"devices":[{"id":"1","name":"gut","at":5}]})"), 200);
  const std::string bad[] = {
      std::string(600 * 1024, ' ') + "{}",
      "{\"devices\":[{\"id\":\"1\",\"name\":\"\xff\",\"at\":9}]}",
      R"({"devices":[{"id":"1","name":7,"at":9}]})",
      R"({"devices":[{"id":"1","at":-9}]})",
      R"({"devices":[{"id":"1","count":4294967296,"at":9}]})",
      R"({"devices":[{"at":9}]})",
      R"({"devices":[{"id":"","at":9}]})",
      R"({"devices":{"id":"1"}})",
      R"({"devices":[{"id":"1","at":9},"x"]})",
      R"([])",
      "{",
  };
  for (const auto& b : bad) EXPECT_EQ(post(b), 400) << b.substr(0, 80);
  auto r = account::sync_devices(url, "tok-ilse", {});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->devices.size(), 1u);
  EXPECT_EQ(r->devices[0].name, "gut");
  EXPECT_EQ(r->devices[0].at, 5u);
  EXPECT_EQ(r->username, "ilse");
  EXPECT_EQ(r->rev, 1u);
  auto no_token = account::relay_api_call(url, "account/data", "", std::string("{}"));
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
}

}  // namespace
