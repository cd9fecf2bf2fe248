#include "media/audio/playout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using meetaudio_dsp::Playout;

namespace {

std::vector<int16_t> pull(Playout& p, size_t g) {
  std::vector<int16_t> out(g);
  Playout::pull(p, out);
  return out;
}

std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(start + int(i));
  return v;
}

}  // namespace

TEST(Playout, PrimesPlaysUnderrunsAndGrowsTargetOnQuickReturn) {
  Playout p;
  auto pkt = ramp(960);
  Playout::push(p, 7, pkt);
  auto a = pull(p, 480);
  auto b = pull(p, 480);
  EXPECT_EQ(a.front(), 1);
  EXPECT_EQ(a.back(), 480);
  EXPECT_EQ(b.front(), 481);
  auto c = pull(p, 480);  // empty: unprimes
  EXPECT_EQ(c, std::vector<int16_t>(480, 0));
  auto& q = p.sources.at(7);
  EXPECT_FALSE(q.primed);
  EXPECT_EQ(q.underruns, 1u);
  Playout::push(p, 7, pkt);
  EXPECT_EQ(q.target, 960u);
  // Now it needs 480 + 960 queued before it plays again.
  EXPECT_EQ(pull(p, 480), std::vector<int16_t>(480, 0));
  Playout::push(p, 7, pkt);
  EXPECT_NE(pull(p, 480)[0], 0);
}

TEST(Playout, LateReturnDoesNotGrowAndTargetStopsAtMaximum) {
  Playout p;
  std::vector<int16_t> pkt(960, 1);
  Playout::push(p, 1, pkt);
  pull(p, 960);
  pull(p, 960);  // underrun
  for (int i = 0; i < 16; ++i) pull(p, 960);  // more than 15 empty callbacks
  Playout::push(p, 1, pkt);
  EXPECT_EQ(p.sources.at(1).target, 0u);

  Playout r;
  for (int round = 0; round < 10; ++round) {
    Playout::push(r, 2, pkt);
    auto& q = r.sources.at(2);
    while (q.samples.size() < 960 + q.target) Playout::push(r, 2, pkt);
    while (!q.samples.empty() || q.primed) pull(r, 960);
  }
  EXPECT_EQ(r.sources.at(2).target, 5760u);
}

TEST(Playout, CapKeepsNewestSamples) {
  Playout p;
  auto big = ramp(20000, -10000);
  EXPECT_EQ(Playout::push(p, 3, big), 11520u);
  EXPECT_EQ(p.sources.at(3).samples.front(), big[20000 - 11520]);
  EXPECT_EQ(p.sources.at(3).samples.back(), big.back());
}

TEST(Playout, SteadyRunShrinksTargetNotBelowZero) {
  Playout p;
  std::vector<int16_t> pkt(960, 5);
  Playout::push(p, 1, pkt);
  p.sources.at(1).target = 960;
  auto& q = p.sources.at(1);
  for (int i = 0; i < 501; ++i) {
    while (q.samples.size() < 960 * 3) Playout::push(p, 1, pkt);
    pull(p, 480);
  }
  EXPECT_EQ(q.target, 480u);
  EXPECT_EQ(q.steady, 0u);

  Playout z;
  Playout::push(z, 1, pkt);
  for (int i = 0; i < 501; ++i) {
    while (z.sources.at(1).samples.size() < 960) Playout::push(z, 1, pkt);
    pull(z, 480);
  }
  EXPECT_EQ(z.sources.at(1).target, 0u);
}

TEST(Playout, SumsSaturateAndDirectQueueMixesWithoutPrebuffer) {
  Playout p;
  std::vector<int16_t> hi(480, 30000), lo(480, -30000);
  Playout::push(p, 1, hi);
  Playout::push(p, 2, hi);
  EXPECT_EQ(pull(p, 480), std::vector<int16_t>(480, 32767));
  Playout::push(p, 1, lo);
  Playout::push(p, 2, lo);
  EXPECT_EQ(pull(p, 480), std::vector<int16_t>(480, -32768));

  Playout d;
  d.direct = {100, 200, 300};
  auto out = pull(d, 4);
  EXPECT_EQ(out, (std::vector<int16_t>{100, 200, 300, 0}));
  EXPECT_TRUE(d.direct.empty());
}

TEST(Playout, PrebufferMultiplierDelaysPrimingAndZeroCountsAsOne) {
  Playout p;
  p.prebuffer = 2;
  std::vector<int16_t> pkt(960, 9);
  Playout::push(p, 1, pkt);
  EXPECT_EQ(pull(p, 480)[0], 9);  // 480 x 2 = 960 queued: primes
  Playout q;
  q.prebuffer = 3;
  Playout::push(q, 1, pkt);
  EXPECT_EQ(pull(q, 480)[0], 0);
  Playout z;
  z.prebuffer = 0;
  Playout::push(z, 1, pkt);
  EXPECT_EQ(pull(z, 480)[0], 9);
}

TEST(Playout, BrokenLockIsReportedToEveryUser) {
  auto ref = meetaudio_dsp::make_playout();
  try {
    auto a = ref->lock();
    ASSERT_TRUE(a);
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(ref->lock().has_value());
  EXPECT_TRUE(ref->broken());
}

TEST(Playout, TheEnginesPlayoutStartsASourceDeepFirstAndFourCallbacksDeepAgain) {
  auto ref = meetaudio_dsp::make_playout();
  auto p = ref->lock();
  ASSERT_TRUE(p);
  Playout& pl = **p;
  Playout::push(pl, 1, std::vector<int16_t>(meetaudio_dsp::kEngineFirstStart - 480, 5));
  EXPECT_EQ(pull(pl, 480), std::vector<int16_t>(480, 0)) << "a new source waits for its first start depth";
  Playout::push(pl, 1, std::vector<int16_t>(480, 5));
  EXPECT_EQ(pull(pl, 480), std::vector<int16_t>(480, 5));
  while (Playout::queued(pl, 1) > 0) pull(pl, 480);
  pull(pl, 480);  // dry
  for (int i = 0; i < 16; ++i) pull(pl, 480);  // long enough that the target does not grow
  Playout::push(pl, 1, std::vector<int16_t>(1440, 5));
  EXPECT_EQ(pull(pl, 480), std::vector<int16_t>(480, 0)) << "three callbacks' worth is not enough";
  Playout::push(pl, 1, std::vector<int16_t>(480, 5));
  EXPECT_EQ(pull(pl, 480), std::vector<int16_t>(480, 5));
  EXPECT_EQ(Playout::queued(pl, 1), 1440u);
}

namespace {

// Packets of 960 numbered samples (1 to 30000, then again), as a steady sender makes them.
struct Sender {
  int32_t next = 0;
  std::vector<int16_t> packet() {
    std::vector<int16_t> v(960);
    for (auto& s : v) s = int16_t(next++ % 30000 + 1);
    return v;
  }
};

bool follows(int16_t prev, int16_t cur) { return cur == prev % 30000 + 1; }

}  // namespace

// A stall leaves 240 ms queued; at one rate in and out that delay would stay for good.
// The standing part goes within about a second, with no underrun, and what plays on is
// the stream in order after a single cut.
TEST(Playout, DelayLeftByABurstDrainsWithoutAnUnderrun) {
  Playout p;
  Sender s;
  for (int i = 0; i < 12; ++i) Playout::push(p, 1, s.packet());
  auto& q = p.sources.at(1);
  ASSERT_EQ(q.samples.size(), 11520u);
  std::vector<int16_t> played;
  for (int call = 0; call < 400; ++call) {
    if (call % 2 == 0) Playout::push(p, 1, s.packet());
    auto out = pull(p, 480);
    played.insert(played.end(), out.begin(), out.end());
    ASSERT_TRUE(q.primed) << "underrun at callback " << call;
  }
  EXPECT_LE(q.samples.size(), 480u + Playout::kDrainSlack + 960u);
  size_t cuts = 0;
  for (size_t i = 1; i < played.size(); ++i)
    if (!follows(played[i - 1], played[i])) {
      ++cuts;
      i += Playout::kDrainFade;  // the crossfade after a cut
    }
  EXPECT_EQ(cuts, 1u);
}

// A sender whose packets come in pairs, 40 ms apart, never leaves a standing queue:
// every sample plays, in order.
TEST(Playout, JitterWithoutStandingDelayLosesNoSample) {
  Playout p;
  Sender s;
  std::vector<int16_t> played;
  for (int call = 0; call < 1000; ++call) {
    if (call % 4 == 0)
      for (int k = 0; k < 2; ++k) Playout::push(p, 1, s.packet());
    auto out = pull(p, 480);
    for (int16_t v : out)
      if (v) played.push_back(v);
  }
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.size() + Playout::queued(p, 1), size_t(s.next));
  for (size_t i = 1; i < played.size(); ++i) ASSERT_TRUE(follows(played[i - 1], played[i])) << i;
}

// Packets 80 ms on their way, but now and then four come 80 ms later (and then all at
// once), 10-ms pulls: started four callbacks deep, the queue runs dry at each such
// stretch. Told that the arrivals need 110 ms, it plays a little slower until it holds
// that much, and then none runs dry; what plays is the stream in order, stretched by at
// most one sample in eighty, and the queue stops growing once it holds enough.
TEST(Playout, AQueueBelowWhatItsArrivalsNeedGrowsWithoutAGap) {
  constexpr uint64_t kNeed = 80 * 48 + 1440;
  auto run = [](uint64_t least) {
    Playout p;
    p.prebuffer = 4;
    Sender s;
    std::vector<int> due;  // arrival of packet k in ms
    for (int k = 0; k < 1400; ++k) {
      const bool held_up = k % 300 >= 296 && k >= 596;  // from 12 s on, every 6 s
      due.push_back(k * 20 + 80 + (held_up ? 80 : 0));
      if (k > 0) due.back() = std::max(due.back(), due[size_t(k) - 1]);
    }
    struct Result {
      size_t underruns = 0;
      std::vector<int16_t> played;
      size_t queued_at_end = 0;
    } r;
    size_t next = 0;
    for (int t = 0; t < 28000; t += 10) {
      for (; next < due.size() && due[next] <= t; ++next) Playout::push(p, 1, s.packet());
      if (least) Playout::hold_at_least(p, 1, least);
      const bool primed = p.sources.count(1) && p.sources.at(1).primed;
      auto out = pull(p, 480);
      r.underruns += primed && !p.sources.at(1).primed;
      for (int16_t v : out)
        if (v) r.played.push_back(v);
    }
    r.queued_at_end = Playout::queued(p, 1);
    return r;
  };
  auto fixed = run(0);
  EXPECT_GT(fixed.underruns, 0u) << "the path must be one that the start depth alone does not cover";

  auto grown = run(kNeed);
  EXPECT_EQ(grown.underruns, 0u);
  ASSERT_GT(grown.played.size(), 20000u);
  // Samples count 1 to 30000 and again: a step of 0 or 1 everywhere but at those turns
  // (where one sample lies between 30000 and 1).
  size_t odd = 0;
  for (size_t i = 1; i < grown.played.size(); ++i) {
    const int step = grown.played[i] - grown.played[i - 1];
    odd += step != 0 && step != 1;
  }
  EXPECT_LE(odd, 2 * (grown.played.size() / 30000 + 1));
  EXPECT_GE(grown.queued_at_end, kNeed - 960);
  EXPECT_LE(grown.queued_at_end, kNeed + 2 * 960);
}

// 20-ms pulls, as the speaker makes them. The first second of packets comes at once, the
// rest 100 ms later: primed four callbacks deep, the new source runs dry when they turn
// late; the engine's first start covers it. On a steady path the extra depth drains
// within a few seconds, and what plays is the stream in order after a single cut.
TEST(Playout, ANewSourceWhosePacketsCameEarlyFirstDoesNotRunDryWhenTheyComeLate) {
  auto run = [](Playout& p, int late_ms) {
    Sender s;
    struct Result {
      size_t underruns = 0;
      std::vector<int16_t> played;
    } r;
    int next = 0;
    for (int t = 0; t < 6000; t += 20) {
      for (; next * 20 + (next >= 50 ? late_ms : 0) <= t; ++next) Playout::push(p, 1, s.packet());
      const bool primed = p.sources.count(1) && p.sources.at(1).primed;
      auto out = pull(p, 960);
      r.underruns += primed && !p.sources.at(1).primed;
      for (int16_t v : out)
        if (v) r.played.push_back(v);
    }
    return r;
  };
  Playout four;
  four.prebuffer = meetaudio_dsp::kEnginePrebuffer;
  EXPECT_GT(run(four, 100).underruns, 0u) << "the path must be one that the usual start depth does not cover";
  auto engine = meetaudio_dsp::make_playout();
  EXPECT_EQ(run(**engine->lock(), 100).underruns, 0u);

  auto steady = meetaudio_dsp::make_playout();
  auto r = run(**steady->lock(), 0);
  EXPECT_EQ(r.underruns, 0u);
  EXPECT_LE(Playout::queued(**steady->lock(), 1), 4 * 960 + Playout::kDrainSlack + 960);
  size_t cuts = 0;
  for (size_t i = 1; i < r.played.size(); ++i)
    if (!follows(r.played[i - 1], r.played[i])) {
      ++cuts;
      i += Playout::kDrainFade;
    }
  EXPECT_EQ(cuts, 1u);
}
