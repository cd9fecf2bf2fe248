#include <gtest/gtest.h>

#include "platform/x11_capture.hpp"

namespace capture::testing {
namespace {

using platform::x11::SettleRule;
constexpr uint32_t kQuiet = 3;

// One picture whose damage spans [first, last] of the server's clock.
void picture(SettleRule& r, uint32_t first, uint32_t last, bool one_read = true) {
  r.begin(first, kQuiet);
  r.end(last, one_read);
}

TEST(SettleRule, ChangesThatComeWholeAreGrabbedAtOnceUntilOneComesInPieces) {
  SettleRule r;
  uint32_t t = 1000;
  for (int i = 1; i < SettleRule::kWholeRun; ++i, t += 33) {
    picture(r, t, t);
    EXPECT_FALSE(r.at_once()) << "after " << i << " whole pictures";
  }
  picture(r, t, t);
  EXPECT_TRUE(r.at_once());

  // The rest of the last picture comes 2 ms after it: it was grabbed half-drawn.
  r.begin(t + 2, kQuiet);
  EXPECT_FALSE(r.at_once()) << "the piece itself waits for quiet";
  r.end(t + 2, true);
  EXPECT_FALSE(r.at_once());
  t += 40;
  for (int i = 1; i < SettleRule::kWholeRun; ++i, t += 33) picture(r, t, t);
  EXPECT_FALSE(r.at_once()) << "trust builds up anew";
  picture(r, t, t);
  EXPECT_TRUE(r.at_once());
}

TEST(SettleRule, APictureOfSeveralReadsOrRightAfterTheLastStartsTheCountAgain) {
  struct Case {
    const char* what;
    uint32_t gap;  // from the last damage of the picture before
    bool one_read;
    bool counts;
  };
  for (const Case& c : {Case{"well apart, one read", 30, true, true}, Case{"at the quiet time", kQuiet, true, true},
                        Case{"within the quiet time", kQuiet - 1, true, false},
                        Case{"in two reads", 30, false, false}}) {
    SettleRule r;
    uint32_t t = 500;
    for (int i = 1; i < SettleRule::kWholeRun; ++i, t += 33) picture(r, t, t);
    t -= 33;
    picture(r, t + c.gap, t + c.gap, c.one_read);
    EXPECT_EQ(r.at_once(), c.counts) << c.what;
  }
}

TEST(SettleRule, TheServersClockMayWrap) {
  SettleRule r;
  uint32_t t = 0xffffffffu - 5 * 33;
  for (int i = 0; i < SettleRule::kWholeRun; ++i, t += 33) picture(r, t, t);
  EXPECT_TRUE(r.at_once());
  picture(r, 0xfffffffeu, 0xfffffffeu);
  r.begin(0, kQuiet);  // 2 ms later, across the wrap
  EXPECT_FALSE(r.at_once());
}

}  // namespace
}  // namespace capture::testing
