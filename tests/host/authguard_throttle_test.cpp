/*
 * Checks the limits on access attempts and the cleaning of displayed names. A throttle is asked
 * with admit() before each attempt and told of a failure with wrong_proof(); one minute window is
 * shared by all requesters, while lock-outs are counted per requester. Times are passed in, so the
 * tests move through minutes and hours without waiting.
 */
#include "host/authguard_throttle.hpp"

#include <gtest/gtest.h>

#include "host/authguard_names.hpp"

namespace {

using namespace std::chrono_literals;
using authguard::Throttle;
using tp = base::Clock::time_point;

const tp t0(1000s);

TEST(Throttle, TwelveAttemptsPerMinuteForTheWholeProcess) {
  Throttle t;
  // Twelve different addresses use up the window from t0 to t0 + 11 s. At 15 s the oldest entry
  // needs another 60 - 15 = 45 s to leave it.
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(t.admit("10.0.0." + std::to_string(i), t0 + i * 1s));
  auto wait = t.admit("10.0.0.99", t0 + 15s);
  ASSERT_TRUE(wait);
  EXPECT_EQ(*wait, 45u);
  EXPECT_EQ(t.admit("10.0.0.99", t0 + 59999ms).value(), 1u) << "at least one second";
  EXPECT_FALSE(t.admit("10.0.0.99", t0 + 60s)) << "the oldest attempt is 60 s old now";
}

TEST(Throttle, LockOutGrowsAndALockedRequesterDoesNotFillTheList) {
  Throttle t;
  tp now = t0;
  for (uint32_t n = 1; n <= 4; ++n) {
    ASSERT_FALSE(t.admit("a", now));
    auto v = t.wrong_proof("a", now);
    EXPECT_EQ(v.count, n);
    EXPECT_FALSE(v.locked_seconds);
    now += 6s;
  }
  ASSERT_FALSE(t.admit("a", now));
  // The fifth wrong proof is the first to lock, after four that were only counted.
  EXPECT_EQ(t.wrong_proof("a", now).locked_seconds.value(), 30u);
  // One second into the 30 s lock, 29 remain. Five counted attempts of "a" and the seven below
  // make exactly twelve, so a single counted refusal would break the loop that follows.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(t.admit("a", now + 1s).value(), 29u);
  // The refused attempts above were not counted: 11 other attempts still pass.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(t.admit("b" + std::to_string(i), now + 2s));
  now += 61s;
  ASSERT_FALSE(t.admit("a", now));
  // The lock has run out but the count has not, so the sixth wrong proof doubles the time.
  EXPECT_EQ(t.wrong_proof("a", now).locked_seconds.value(), 60u);
  t.forget("a");
  EXPECT_FALSE(t.admit("a", now + 1s)) << "a correct proof clears the record";
}

TEST(Throttle, LockTimesAndForgetting) {
  uint32_t want[] = {30, 60, 120, 240, 480, 900, 900};
  // From the fifth failure the time doubles, 30 to 480 s, and then stops at 900. UINT32_MAX checks
  // that a huge count does not overflow the doubling.
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(authguard::lock_seconds(5 + i), want[i]);
  EXPECT_EQ(authguard::lock_seconds(UINT32_MAX), 900u);

  Throttle t;
  t.wrong_proof("old", t0);
  EXPECT_EQ(t.records(), 1u);
  // An admitted attempt creates no record, so the count covers "old" alone; it is an admit() call
  // that drops expired ones.
  t.admit("other", t0 + 3599s);
  EXPECT_EQ(t.records(), 1u);
  t.admit("other", t0 + 3600s);
  EXPECT_EQ(t.records(), 0u) << "forgotten an hour after its last attempt";

  for (int i = 0; i < 600; ++i) t.wrong_proof("r" + std::to_string(i), t0);
  EXPECT_EQ(t.records(), Throttle::kMaxRecords);
}

TEST(Names, CleaningAndCorvo) {
  EXPECT_EQ(authguard::clean_name("  Ann\x07\u200b\u202eMüller\uFEFF  "), "AnnMüller");
  EXPECT_EQ(authguard::clean_name(std::string(60, 'x')).size(), 48u);
  EXPECT_EQ(hostside::clean_text(std::string(120, 'y')).size(), 96u);
  EXPECT_EQ(authguard::clean_name("\xff\xfe"), "\uFFFD\uFFFD") << "invalid bytes become visible replacement characters";

  struct Case {
    const char* label;
    const char* ticket;
    // A label that is not blank wins. Otherwise the ticket's text in parentheses is taken, then
    // the ticket itself, and a bare "Corvo" is not doubled.
    const char* want;
  } cases[] = {{"Eva (ACME)", "Corvo (x)", "Corvo – Eva (ACME)"},
               {"  ", "Corvo (Support Team)", "Corvo – Support Team"},
               {"", "Corvo", "Corvo"},
               {"", "  ", "Corvo"},
               {"", "Helpdesk", "Corvo – Helpdesk"}};
  for (auto& c : cases) EXPECT_EQ(authguard::corvo_display_name(c.label, c.ticket), c.want) << c.ticket;
}

}  // namespace
