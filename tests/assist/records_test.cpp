/*
 * Pins two rules of the assistant's records: the log drops its oldest lines in blocks, and
 * shortened text is measured in characters, not bytes.
 */
#include "assist/records.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AssistRecords, LogTrimsOldestHundredPastFourHundred) {
  assist::AssistView v;
  for (int i = 0; i < 400; ++i) v.push_log(assist::AssistLogKind::Output, std::to_string(i));
  EXPECT_EQ(v.log.size(), 400u);
  v.push_log(assist::AssistLogKind::Alert, "last");
  // The 401st line passes the limit, so the oldest 100 go at once: 401 - 100 = 301, and "100"
  // becomes the front.
  ASSERT_EQ(v.log.size(), 301u);
  EXPECT_EQ(v.log.front().text, "100");
  EXPECT_EQ(v.log.back().kind, assist::AssistLogKind::Alert);
}

TEST(AssistRecords, ShortText) {
  struct Case {
    const char* in;
    size_t max;
    const char* want;
  } cases[] = {
      {"a\r\nb", 10, "a  b"}, {"abc", 3, "abc"}, {"abcd", 3, "abc…"}, {"äöüß", 2, "äö…"}, {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(assist::short_text(c.in, c.max), c.want) << c.in;
}

}  // namespace
