/*
 * Checks the small text helpers that turn raw values into what a user reads: device names, ages
 * and dates, grouped IDs and icon sizes. Device names pass through cleaning first, and the choice
 * among candidates and the fallback to the PC's own name build on that. Expected texts depend on
 * the language in force, so the age cases set it explicitly before each comparison.
 */
#include <gtest/gtest.h>

#include "app/device_name.hpp"
#include "app/id_text.hpp"
#include "app/time_text.hpp"
#include "test_env.hpp"

namespace {

using apptest::LanguageGuard;
using browser_login::clean_device_name;
using browser_login::is_address_like;

TEST(DeviceName, Cleaning) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Büro-PC #2 (Keller)  ", "Büro-PC 2 Keller"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"***", ""},
      {"Кухня_1.lan", "Кухня_1.lan"},
      {"名前 PC", "名前 PC"},
      {"tab\there\r\n", "tabhere"},
      {"   ", ""},
      {"a\xff\xfe" "b", "ab"},  // invalid bytes are dropped, not kept
      {std::string(39, 'x') + " y", std::string(39, 'x')},  // cut after 40 kept, then trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.out) << c.in;
  // 40 characters, not 40 bytes.
  std::string umlauts;
  // 45 letters are cut to 40, and each takes two bytes in UTF-8, which gives 80.
  for (int i = 0; i < 45; ++i) umlauts += "ä";
  EXPECT_EQ(clean_device_name(umlauts).size(), 80u);
}

TEST(DeviceName, AddressLike) {
  struct Case {
    const char* text;
    bool like;
  };
  for (const auto& c : {Case{"192.168.1.20", true}, Case{" 10.0.0.1 ", true}, Case{"10.0.0.1 office", true},
                        Case{"10.0.0.1/24", true}, Case{"10.0.0.1:8080", true}, Case{"10.0.0.1-office", false},
                        Case{"fe80::1", true}, Case{"::1", true}, Case{"Office PC", false}, Case{"", false},
                        Case{"300.1.1.1", false}, Case{"1.2.3", false},
                        Case{"aaaaaaaaaaaaaaaa 1.2.3.4", false}}) {
    EXPECT_EQ(is_address_like(c.text), c.like) << c.text;
  }
}

TEST(DeviceName, FirstUsableCandidate) {
  using Opt = std::optional<std::string>;
  {
    const Opt c[] = {Opt("Werkstatt"), Opt("vn-name")};
    EXPECT_EQ(browser_login::first_usable_name(c), "Werkstatt");
  }
  {
    // Four candidates are skipped in turn: one that cleans to nothing, one that is absent and two
    // that look like addresses.
    const Opt c[] = {Opt("***"), std::nullopt, Opt("192.168.0.7"), Opt("10.0.0.1 lab"), Opt("Labor")};
    EXPECT_EQ(browser_login::first_usable_name(c), "Labor");
  }
  {
    const Opt c[] = {Opt(""), Opt("1.1.1.1")};
    EXPECT_EQ(browser_login::first_usable_name(c), std::nullopt);
  }
}

TEST(DeviceName, PcNameIsClean) {
  apptest::EnvGuard env{"VN_NAME", "COMPUTERNAME", "HOSTNAME"};
  std::string name = browser_login::device_name();
  // Cleaning a name that is already clean must change nothing.
  EXPECT_EQ(name, clean_device_name(name));
  EXPECT_FALSE(is_address_like(name));
  EXPECT_EQ(browser_login::device_name_or_default(" Mein PC! "), "Mein PC");
  EXPECT_EQ(browser_login::device_name_or_default("!!!"), name);
}

TEST(TimeText, RelativeAges) {
  const int64_t now = 1'700'000'000'000;
  struct Case {
    uint64_t ms;
    const char* de;
    const char* en;
  };
  // Ages are cut to whole units: 90 minutes read as 1 hour and 49 hours as 2 days. A time slightly
  // in the future reads as just now, and 0 stands for never.
  const Case cases[] = {
      {0, "noch nie", "never"},
      {uint64_t(now - 59'000), "gerade eben", "just now"},
      {uint64_t(now + 10'000), "gerade eben", "just now"},
      {uint64_t(now - 5 * 60'000), "vor 5 Min.", "5 min ago"},
      {uint64_t(now - 90 * 60'000), "vor 1 Std.", "1 h ago"},
      {uint64_t(now - 30 * 3'600'000LL), "gestern", "yesterday"},
      {uint64_t(now - 49 * 3'600'000LL), "vor 2 Tagen", "2 days ago"},
  };
  for (const auto& c : cases) {
    {
      LanguageGuard lang(i18n::kGerman);
      EXPECT_EQ(main::relative_time_text_at(c.ms, now), c.de);
    }
    LanguageGuard lang(i18n::kEnglish);
    EXPECT_EQ(main::relative_time_text_at(c.ms, now), c.en);
  }
  EXPECT_EQ(main::relative_time_text_at(5, -1), "gerade eben") << "clock before 1970";
  // The expected 2 minutes rely on a new ManualClock standing at 1'700'000'000'000, since 120'000
  // ms are taken off that instant.
  base::ManualClock clock;
  EXPECT_EQ(main::relative_time_text(1'700'000'000'000 - 120'000, clock), "vor 2 Min.");
}

TEST(TimeText, LocalDateTime) {
  // 0 means no time and gives an empty text, not the first minute of 1970.
  EXPECT_EQ(main::format_local_time(0), "");
  EXPECT_EQ(main::format_time_with_offset(0, 60), "");
  // 2026-03-05 13:07:30 UTC
  const uint64_t t = 1'772'716'050'000;
  EXPECT_EQ(main::format_time_with_offset(t, 0), "05.03.2026 13:07");
  EXPECT_EQ(main::format_time_with_offset(t, 60), "05.03.2026 14:07");
  EXPECT_EQ(main::format_time_with_offset(t, -14 * 60), "04.03.2026 23:07");
  // 1 ms minus one hour is -3'599'999 ms. Rounded down that is minute -60, hence 23:00; cutting
  // toward zero would give minute -59 and 23:01.
  EXPECT_EQ(main::format_time_with_offset(1, -60), "31.12.1969 23:00") << "before 1970 by floor division";
  EXPECT_EQ(main::format_time_with_offset(951'782'400'000, 0), "29.02.2000 00:00");
  // The local zone varies by machine, so only the length of "dd.mm.yyyy hh:mm" is checked.
  EXPECT_EQ(main::format_local_time(t).size(), 16u);
}

// format_id groups just the lengths of 9 and 10 digits here and returns other texts unchanged.
// group_id_digits groups from the right at any length, as needed for partial input, and counts
// characters, not bytes.
TEST(IdText, Grouping) {
  EXPECT_EQ(partners::format_id("123456789"), "123 456 789");
  EXPECT_EQ(partners::format_id("1234567890"), "1 234 567 890");
  EXPECT_EQ(partners::format_id("12345678"), "12345678");
  EXPECT_EQ(partners::format_id(""), "");
  EXPECT_EQ(partners::format_id("ääää1"), "ääää1") << "9 bytes but not ASCII";
  EXPECT_EQ(setup::group_id_digits(""), "");
  EXPECT_EQ(setup::group_id_digits("12"), "12");
  EXPECT_EQ(setup::group_id_digits("12345"), "12 345");
  EXPECT_EQ(setup::group_id_digits("123456789"), "123 456 789");
  EXPECT_EQ(setup::group_id_digits("äöüß"), "ä öüß");
}

TEST(IdText, IconSize) {
  struct Case {
    int width, size;
  };
  // A width between two sizes takes the next larger one, so 33 gives 40; widths beyond 64 stay at
  // 64, and 0 gives the smallest, 16.
  for (const auto& c : {Case{0, 16}, Case{16, 16}, Case{18, 20}, Case{24, 24}, Case{33, 40}, Case{64, 64},
                        Case{96, 64}}) {
    EXPECT_EQ(main::app_icon_size(c.width), c.size) << c.width;
  }
}

}  // namespace
