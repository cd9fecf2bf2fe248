// Starting a session from the main window's fields, and booking an in-window session.
#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "tests/support/env.hpp"
#include "viewer/session_start.hpp"

namespace {

using namespace app_session;
using namespace std::chrono_literals;

// Sets up a StartFlow whose launcher opens no real window, so the start rules can be tested by
// what they leave behind. connect() checks the typed ID and password, and an accepted start ends
// in the run_in_window hook, which notes the ID and password in `opened`. The partner book kept in
// the flow is examined directly, and `saves` counts how often it was to be stored.
// finish_session() covers the other end, where a session's running time is booked.
struct Main {
  testsupport::TempDir dir{"od-start"};
  app_sesswin::Supervisor launcher;
  StartFlow f;
  std::vector<std::string> opened;
  int saves = 0;
  Main() {
    f.shared = app_core::make_host_state({});
    // The user's own ID, which connect() must refuse as a partner.
    f.shared->host_id.set("111222333");
    f.launcher = &launcher;
    launcher.is_session_window = true;  // opening runs the session here: recorded below
    launcher.hooks.run_in_window = [this](const std::string& id, const app_sesswin::SessionAuth& a) {
      opened.push_back(id + "/" + a.text);
    };
    f.save_partners = [this](const partners::Book&) { ++saves; };
  }
};

TEST(StartFlow, IdRules) {
  struct Case {
    const char* typed;
    bool starts;
  } cases[] = {{"123 456 789", true}, {"12345678", false}, {"12345678901", false}, {"1234-567-890", true},
               {"١٢٣٤٥٦٧٨٩", false}};  // Arabic-Indic digits are no ASCII digits
  // Each case gets a fresh Main, since a successful start changes the partner book. Nine and ten
  // digits pass once blanks and hyphens are dropped; eight and eleven do not.
  for (const auto& c : cases) {
    Main m;
    m.f.partner_field = c.typed;
    m.f.password_field = "pw";
    connect(m.f);
    EXPECT_EQ(!m.opened.empty(), c.starts) << c.typed;
    if (!c.starts) {
      EXPECT_EQ(m.f.shared->viewer_status.get(), i18n::tr("start.bad_id")) << c.typed;
    }
  }
}

// Booking a connection prunes the list: old tombstones go, at most 200 records stay.
TEST(StartFlow, AConnectionPrunesTheList) {
  Main m;
  uint64_t now = partners::unix_now();
  for (int i = 0; i < 205; ++i) {
    partners::Partner p;
    p.id = std::to_string(200000000 + i);
    // A higher index means a later connection, so the low IDs are the first to go.
    p.last = uint64_t(i);
    p.at = now;
    m.f.partners->entries.push_back(p);
  }
  m.f.partners->entries[0].deleted = true;
  // Ten seconds past the age limit for tombstones.
  m.f.partners->entries[0].at = now - partners::kTombstoneAge - 10;
  m.f.partner_field = "123456789";
  m.f.password_field = "pw";
  // 205 records, less the tombstone, plus the new one make 205 again, so the five oldest live ones
  // are dropped to reach 200.
  connect(m.f);
  ASSERT_EQ(m.f.partners->entries.size(), partners::kMaxPartners);
  EXPECT_EQ(m.f.partners->entries[0].id, "123456789") << "the newest connection first";
  EXPECT_FALSE(partners::find(m.f.partners->entries, "200000000"));
  EXPECT_FALSE(partners::find(m.f.partners->entries, "200000001")) << "the oldest live ones are dropped";
  EXPECT_EQ(m.saves, 1);
}

TEST(StartFlow, OwnIdAndPasswordRules) {
  Main m;
  m.f.partner_field = "111-222 333";
  m.f.password_field = "pw";
  connect(m.f);
  EXPECT_EQ(m.f.hint, i18n::tr("start.self"));
  EXPECT_TRUE(m.opened.empty());
  m.f.shared->host_id.set("");
  EXPECT_FALSE(is_own_id(m.f, "111222333"));  // an unknown own ID matches nothing

  m.f.partner_field = "123456789";
  // Blanks alone count as no password, though blanks around a real one are kept.
  m.f.password_field = "   ";
  connect(m.f);
  EXPECT_TRUE(m.f.password_needed);
  EXPECT_TRUE(m.opened.empty());
  m.f.password_field = " pw ";
  connect(m.f);
  EXPECT_EQ(m.opened, (std::vector<std::string>{"123456789/ pw "}));  // sent with its blanks
  // The two refused attempts above have left no record.
  ASSERT_EQ(m.f.partners->entries.size(), 1u);
  EXPECT_EQ(m.f.partners->entries[0].count, 1u);
}

TEST(StartFlow, ConnectToIdWithoutSavedPasswordOpensThePrompt) {
  Main m;
  m.f.password_field = "old";
  // The old password belongs to whatever was typed before, so it is cleared and not tried on this
  // partner.
  connect_to_id(m.f, "123456789");
  EXPECT_EQ(m.f.partner_field, "123456789");
  EXPECT_EQ(m.f.password_field, "");
  EXPECT_EQ(m.f.password_prompt_id, std::optional<std::string>("123456789"));
  EXPECT_TRUE(m.opened.empty());
}

TEST(StartFlow, InWindowSessionBooksWholeSeconds) {
  // Part seconds are cut off, not rounded: 61.5 s are booked as 61.
  for (auto [ran, booked] : {std::pair{900ms, 0u}, std::pair{61500ms, 61u}}) {
    Main m;
    auto start = std::chrono::steady_clock::now();
    m.f.in_window = {{"123456789", start}};
    m.f.full_screen = true;
    // Passing the end time makes the duration exact, however slowly the test runs.
    finish_session(m.f, start + ran);
    ASSERT_EQ(m.f.partners->entries.size(), 1u);
    EXPECT_EQ(m.f.partners->entries[0].seconds, booked);
    EXPECT_FALSE(m.f.full_screen);
    EXPECT_FALSE(m.f.in_window);
  }
  Main child;
  child.f.is_session_window = true;
  child.f.in_window = {{"123456789", std::chrono::steady_clock::now() - 10s}};
  finish_session(child.f);
  EXPECT_TRUE(child.f.partners->entries.empty());  // a session window books nothing itself
}

}  // namespace
