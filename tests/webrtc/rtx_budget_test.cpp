#include "webrtc/rtx_budget.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace webrtc;
using namespace std::chrono_literals;

struct History {
  std::map<uint16_t, RtxMark> marks;
  History(uint16_t first, int count) {
    for (int i = 0; i < count; ++i) marks[uint16_t(first + i)];
  }
  std::function<RtxMark*(uint16_t)> held() {
    return [this](uint16_t s) -> RtxMark* {
      auto it = marks.find(s);
      return it == marks.end() ? nullptr : &it->second;
    };
  }
};

TEST(RtxBudget, AFewLostPacketsAreSentOnceEachAndUnknownOnesNot) {
  History h(65530, 20);  // across the wrap of the sequence numbers
  RtxBudget b;
  auto t = RtxBudget::Clock::now();
  std::vector<uint16_t> asked{65533, 2, 65533, 7, 40000, 2};
  EXPECT_EQ(b.pick(asked, h.held(), t), (std::vector<uint16_t>{65533, 2, 7}));
  // Asked again at once: not yet; after the gap: once more, until the packet's allowance is spent.
  EXPECT_TRUE(b.pick(asked, h.held(), t + 10ms).empty());
  EXPECT_EQ(b.pick(asked, h.held(), t + 150ms).size(), 3u);
  EXPECT_EQ(b.pick(asked, h.held(), t + 300ms).size(), 3u);
  EXPECT_TRUE(b.pick(asked, h.held(), t + 450ms).empty());
  EXPECT_EQ(h.marks[65533].times, 3);
}

TEST(RtxBudget, ANackOfTheWholeHistoryAHundredTimesASecondStaysWithinTheCaps) {
  History h(1000, 1024);
  RtxLimits lim;
  RtxBudget b(lim);
  std::vector<uint16_t> everything;
  for (int rep = 0; rep < 17; ++rep)  // what a full packet of pairs expands to, duplicates and all
    for (int i = 0; i < 1024; ++i) everything.push_back(uint16_t(1000 + i));
  auto t0 = RtxBudget::Clock::now();
  size_t total = 0, most = 0;
  std::map<uint16_t, std::vector<RtxBudget::Clock::time_point>> when;
  for (int n = 0; n < 300; ++n) {  // three seconds
    auto t = t0 + n * 10ms;
    auto got = b.pick(everything, h.held(), t);
    most = std::max(most, got.size());
    total += got.size();
    for (auto s : got) when[s].push_back(t);
  }
  EXPECT_LE(most, lim.per_request);
  EXPECT_LE(double(total), lim.per_second * 4) << "burst plus three seconds of rate";
  EXPECT_GE(double(total), lim.per_second * 3) << "the budget is used, not withheld";
  for (auto& [s, times] : when) {
    EXPECT_LE(times.size(), size_t(lim.per_packet)) << s;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], lim.gap) << s;
  }
}

}  // namespace

namespace {

// Numbers no longer held cost budget as sent ones do: a flood of them is looked at only
// as far as the budget goes (the work per request stays bounded), and it spends what the
// same peer's real losses would otherwise get, never more than a second's worth.
TEST(RtxBudget, NumbersNotHeldCostBudgetSoAFloodOfThemIsCutShort) {
  History h(1000, 1024);
  RtxLimits lim;
  RtxBudget b(lim);
  size_t looked = 0;
  auto held = h.held();
  auto counting = [&](uint16_t s) {
    ++looked;
    return held(s);
  };
  std::vector<uint16_t> gone;
  for (int i = 0; i < 15000; ++i) gone.push_back(uint16_t(20000 + i));
  auto t0 = RtxBudget::Clock::now();
  EXPECT_TRUE(b.pick(gone, counting, t0).empty());
  EXPECT_LE(double(looked), lim.per_second + 1) << "numbers looked at for one request";
  // At 450 such requests a second the refill is all that is looked at.
  looked = 0;
  for (int n = 1; n <= 450; ++n) EXPECT_TRUE(b.pick(gone, counting, t0 + n * 2222us).empty());
  EXPECT_LE(double(looked), lim.per_second * 1.1 + 450) << "numbers looked at in a second of the flood";
  // Held packets get their turn again once the flood stops and the budget refills.
  std::vector<uint16_t> lost{1005, 1006};
  EXPECT_EQ(b.pick(lost, h.held(), t0 + 3s), lost);
}

}  // namespace
