#include "webrtc/pacer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace webrtc;
using namespace std::chrono_literals;
using Clock = Pacer::Clock;

// A picture of `n` packets with `payload` bytes each; what one costs on the path is
// 12 header bytes, the payload and the pacer's overhead.
std::vector<PacedPacket> picture(size_t n, size_t payload, uint16_t seq0 = 0) {
  std::vector<PacedPacket> out;
  for (size_t i = 0; i < n; ++i) {
    PacedPacket p;
    p.mid = "1";
    p.header.seq = uint16_t(seq0 + i);
    p.payload.assign(payload, 0x41);
    out.push_back(std::move(p));
  }
  return out;
}

constexpr size_t kCost = 12 + 1188 + Pacer::kOverhead;  // 1252 bytes: 10.016 ms at 1 Mbit/s

// Pops every millisecond for `span`; the instants packets left, relative to `t0`.
std::vector<std::chrono::microseconds> drain(Pacer& p, Clock::time_point t0, std::chrono::milliseconds span,
                                             std::vector<uint16_t>* seqs = nullptr) {
  std::vector<std::chrono::microseconds> at;
  for (auto t = t0; t <= t0 + span; t += 1ms)
    while (auto pk = p.pop(t)) {
      at.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t - t0));
      if (seqs) seqs->push_back(pk->header.seq);
    }
  return at;
}

TEST(Pacer, APicturesPacketsLeaveSpreadAtTheRateAndFollowItsChanges) {
  const auto t0 = Clock::now();
  Pacer p(1'000'000, 1000ms, 5ms);
  ASSERT_EQ(p.push_picture("1", true, picture(10, 1188), t0), Pacer::Admit::Queued);
  EXPECT_NEAR(double(std::chrono::nanoseconds(p.queue_delay()).count()), 10.0 * kCost * 8000, 1000);
  auto next = p.next_send(t0);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, t0);
  auto at = drain(p, t0, 200ms);
  ASSERT_EQ(at.size(), 10u);
  // The idle path allows a 5 ms burst: the first packet at once, then one every 10.016 ms,
  // each on the first millisecond step at or after its turn.
  for (size_t i = 0; i < at.size(); ++i) {
    auto turn = std::chrono::microseconds(std::max<int64_t>(0, int64_t(i) * 10016 - 5000));
    EXPECT_GE(at[i], turn) << i;
    EXPECT_LT(at[i], turn + 1ms) << i;
  }
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p.next_send(t0 + 200ms));

  // A higher estimate shortens the spacing at once, a lower one stretches it.
  const auto t1 = t0 + 1s;
  ASSERT_EQ(p.push_picture("1", false, picture(20, 1188), t1), Pacer::Admit::Queued);
  std::vector<std::chrono::microseconds> times;
  for (auto t = t1; times.size() < 20 && t < t1 + 1s; t += 1ms) {
    if (times.size() == 5) p.set_rate(4'000'000);
    if (times.size() == 12) p.set_rate(500'000);
    while (auto pk = p.pop(t)) times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(t - t1));
  }
  ASSERT_EQ(times.size(), 20u);
  auto gap = [&](size_t i) { return (times[i] - times[i - 1]).count(); };
  EXPECT_NEAR(gap(4), 10016, 1000);   // 1 Mbit/s
  EXPECT_NEAR(gap(8), 2504, 1000);    // 4 Mbit/s
  EXPECT_NEAR(gap(16), 20032, 1000);  // 500 kbit/s
}

TEST(Pacer, ItsQueueIsBoundedAndDropsWholePicturesUntilAKeyframe) {
  // 500 kbit/s: a picture of four packets (5,008 bytes) takes 80 ms; the bound is 200 ms.
  const auto t0 = Clock::now();
  Pacer p(500'000, 200ms, 0ms);
  struct Step {
    const char* mid;
    bool keyframe;
    Pacer::Admit want;
  };
  using A = Pacer::Admit;
  const Step steps[] = {
      {"1", true, A::Queued},               // 0 ms waits before it
      {"1", false, A::Queued},              // 80
      {"1", false, A::Queued},              // 160
      {"1", false, A::DroppedAskKeyframe},  // 240: over the bound
      {"1", false, A::Dropped},             // would not decode without the one before
      {"2", false, A::DroppedAskKeyframe},  // the other m-line meets the same full queue
      {"1", true, A::DroppedAskKeyframe},   // a keyframe still needs room
  };
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(p.push_picture(steps[i].mid, steps[i].keyframe, picture(4, 1188, uint16_t(i * 4)), t0), steps[i].want)
        << "step " << i;
  EXPECT_EQ(p.dropped_pictures(), 4u);
  EXPECT_EQ(p.queued_packets(), 12u);

  // 100 ms later five packets have left, about 145 ms wait: a picture without a keyframe is
  // still dropped, a keyframe is taken and ends the dropping.
  std::vector<uint16_t> seqs;
  drain(p, t0, 100ms, &seqs);
  const auto t1 = t0 + 100ms;
  EXPECT_EQ(p.push_picture("1", false, picture(4, 1188, 100), t1), A::Dropped);
  EXPECT_EQ(p.push_picture("1", true, picture(4, 1188, 200), t1), A::Queued);
  EXPECT_EQ(p.push_picture("1", false, picture(4, 1188, 300), t1), A::DroppedAskKeyframe);  // 225 ms now
  // The other m-line still waits for its keyframe: the ask is made again once it lies
  // half a second back (a sender may have refused it, or it was lost), then not before
  // another half second.
  EXPECT_EQ(p.push_picture("2", false, picture(4, 1188, 400), t1), A::Dropped);
  EXPECT_EQ(p.push_picture("2", false, picture(4, 1188, 404), t0 + Pacer::kAskAgain), A::DroppedAskKeyframe);
  EXPECT_EQ(p.push_picture("2", false, picture(4, 1188, 408), t0 + Pacer::kAskAgain + 100ms), A::Dropped);
  drain(p, t1, 1s, &seqs);
  // What was taken left whole and in order.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 200, 201, 202, 203}));
}

TEST(Pacer, RetransmissionsGoFirstAndUnpacedBytesUseThePath) {
  const auto t0 = Clock::now();
  Pacer p(1'000'000, 1000ms, 0ms);
  ASSERT_EQ(p.push_picture("1", true, picture(3, 1188), t0), Pacer::Admit::Queued);
  auto rtx = picture(1, 1188, 77)[0];
  p.push_retransmission(rtx);
  std::vector<uint16_t> seqs;
  auto at = drain(p, t0, 100ms, &seqs);
  EXPECT_EQ(seqs, (std::vector<uint16_t>{77, 0, 1, 2}));

  // Voice sent beside the pacer takes its share: 1,252 bytes of it push the next video
  // packet back by 10 ms; the voice itself never waited.
  const auto t1 = t0 + 1s;
  ASSERT_EQ(p.push_picture("1", false, picture(2, 1188), t1), Pacer::Admit::Queued);
  ASSERT_TRUE(p.pop(t1));
  p.on_unpaced(kCost, t1);
  auto after = drain(p, t1, 100ms);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NEAR(double(after[0].count()), 20032, 1500);
}

}  // namespace
