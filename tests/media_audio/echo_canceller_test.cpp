// The built-in echo canceller with its delay estimator and residual suppressor, on
// white-noise far ends echoed with known delays.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>

#include "media/audio/echo_canceller.hpp"

using namespace meetaudio_dsp;

// Allocation count of this binary, for the per-call allocation check.
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Frame = std::vector<float>;

// A far end of white noise and a microphone that hears it through a chosen path.
struct Room {
  std::mt19937 rng{11};
  std::normal_distribution<float> noise{0.0f, 0.1f};
  std::vector<float> far;  // everything played so far
  // (delay in samples, gain)
  std::vector<std::pair<size_t, float>> taps{{4000, 0.5f}};
  bool silent = false;

  std::pair<Frame, Frame> next() {
    Frame ref(kFrame), mic(kFrame, 0.0f);
    for (auto& s : ref) {
      s = silent ? 0.0f : noise(rng);
      far.push_back(s);
    }
    const size_t base = far.size() - kFrame;
    for (size_t i = 0; i < kFrame; ++i)
      for (auto [d, g] : taps)
        if (base + i >= d) mic[i] += g * far[base + i - d];
    return {mic, ref};
  }
};

double power(const Frame& x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return s / double(x.size());
}

Frame run(EchoCanceller& c, Room& room) {
  auto [mic, ref] = room.next();
  auto out = c.process(mic, ref);
  EXPECT_TRUE(out);
  return out ? *out : Frame(kFrame);
}

}  // namespace

TEST(FftPair, InverseUndoesForwardAndDropsEdgeImaginaryParts) {
  FftPair f;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(kFft), y(kFft);
  for (auto& v : x) v = u(rng);
  std::vector<Cpx> s(kBins);
  f.forward(x, s);
  s[0].imag(5.0f);  // not part of any real signal
  s[kBins - 1].imag(-3.0f);
  f.inverse(s, y);
  for (size_t i = 0; i < kFft; ++i) ASSERT_NEAR(y[i], x[i], 1e-5f) << i;
  EXPECT_EQ(s[0].imag(), 5.0f);  // the caller's bins stay
}

TEST(EchoCanceller, RefusesFramesOfAnotherLength) {
  EchoCanceller c;
  Frame ok(kFrame), short_frame(479), long_frame(481);
  EXPECT_FALSE(c.process(short_frame, ok));
  EXPECT_FALSE(c.process(ok, long_frame));
  EXPECT_EQ(c.frame_count, 0u);
  EXPECT_TRUE(c.process(ok, ok));
}

TEST(EchoCanceller, SilentReferenceGivesTheMicrophoneOneFrameLate) {
  EchoCanceller c;
  std::mt19937 rng(2);
  std::normal_distribution<float> n(0.0f, 0.2f);
  Frame silent(kFrame, 0.0f), prev;
  for (int f = 0; f < 20; ++f) {
    Frame mic(kFrame);
    for (auto& s : mic) s = n(rng);
    auto out = c.process(mic, silent);
    ASSERT_TRUE(out);
    if (f == 0) {
      for (float v : *out) ASSERT_NEAR(v, 0.0f, 1e-6f);
    } else {
      for (size_t i = 0; i < kFrame; ++i) ASSERT_NEAR((*out)[i], prev[i], 1e-5f) << f << " " << i;
    }
    EXPECT_FALSE(c.far_end_active);
    EXPECT_TRUE(c.near_end);
    prev = mic;
  }
  EXPECT_FALSE(c.delay_ms);
  EXPECT_EQ(c.lag_updates[0], 0u);
}

TEST(EchoCanceller, FarEndHoldLastsTwentyFourFurtherFramesAndWeakFramesDoNotRenewIt) {
  EchoCanceller c;
  Frame loud(kFrame, 0.01f), weak(kFrame, 0.0001f * 2.0f), silent(kFrame, 0.0f), mic(kFrame, 0.0f);
  // weak: power 4e-8, between the adaptation floor 1e-8 and the activity floor 1e-7.
  ASSERT_TRUE(c.process(mic, loud));
  EXPECT_TRUE(c.far_end_active);
  const float erle = c.erle_db, am = c.mic_avg;
  for (int f = 1; f <= 25; ++f) {
    ASSERT_TRUE(c.process(mic, f == 5 ? weak : silent));
    EXPECT_EQ(c.far_end_active, f < 25) << f;
  }
  EXPECT_FALSE(c.far_end_active);
  EXPECT_EQ(c.erle_db, erle);
  EXPECT_EQ(c.mic_avg, am);

  // A weak frame inside the hold adapts the shadow filter.
  EchoCanceller d;
  Frame echo(kFrame);
  ASSERT_TRUE(d.process(mic, loud));
  for (size_t i = 0; i < kFrame; ++i) echo[i] = 0.5f * weak[i];
  ASSERT_TRUE(d.process(echo, weak));
  bool moved = false;
  for (auto& p : d.shadow)
    for (auto v : p) moved |= v != Cpx{};
  EXPECT_TRUE(moved);
  EXPECT_EQ(d.hold, 24u);
}

TEST(EchoCanceller, FindsTheDelayAlignsAndRemovesTheEcho) {
  EchoCanceller c;
  Room room;
  double in = 0, left = 0;
  bool was_converged = false;
  for (int f = 0; f < 600; ++f) {
    auto [mic, ref] = room.next();
    auto out = c.process(mic, ref);
    ASSERT_TRUE(out);
    if (c.converged && !was_converged) {
      // Thirty frames above 10 dB in a row, counted only with a known delay.
      EXPECT_EQ(c.good_frames, 30u);
      EXPECT_TRUE(c.known_delay);
    }
    was_converged = c.converged;
    if (f >= 400) {
      in += power(mic);
      left += power(*out);
    }
  }
  ASSERT_TRUE(c.known_delay);
  EXPECT_EQ(*c.known_delay, 4000);
  ASSERT_TRUE(c.delay_ms);
  EXPECT_EQ(*c.delay_ms, 83.333336f);
  EXPECT_EQ(c.align, 7);
  EXPECT_GT(c.erle_db, 10.0f);
  EXPECT_TRUE(c.converged);
  const double removed = 10 * std::log10(in / std::max(left, 1e-20));
  std::printf("echo removed by %.1f dB, linear filter %.1f dB\n", removed, c.erle_db);
  EXPECT_GT(removed, 30.0);
  EXPECT_FALSE(c.measurements.empty());  // tracking records its delays
}

TEST(EchoCanceller, ADelayJumpNeedsFiveConfirmingDecisions) {
  EchoCanceller c;
  Room room;
  for (int f = 0; f < 400; ++f) run(c, room);
  ASSERT_EQ(c.known_delay.value_or(0), 4000);
  ASSERT_FALSE(c.measurements.empty());
  ASSERT_TRUE(c.converged);
  // The echo moves 2000 samples later: a stronger peak far from D.
  room.taps = {{6000, 0.7f}};
  struct Decision {
    std::optional<int64_t> candidate, known;
    uint32_t confirmations;
    bool measurements;
  };
  std::vector<Decision> d;
  for (int f = 0; f < 3000; ++f) {
    run(c, room);
    if (c.frame_count % 10 != 0) continue;
    d.push_back({c.candidate, c.known_delay, c.confirmations, !c.measurements.empty()});
    if (c.known_delay != 4000) break;
  }
  ASSERT_GE(d.size(), 5u);
  ASSERT_NE(d.back().known, 4000) << "no jump";
  // The four decisions before the jump confirmed the same candidate.
  for (size_t i = 1; i <= 4; ++i) {
    const auto& x = d[d.size() - 1 - i];
    ASSERT_TRUE(x.candidate);
    EXPECT_NEAR(double(*x.candidate), 6000.0, 3.0);
    EXPECT_EQ(x.confirmations, 5 - i);
    EXPECT_EQ(x.known, 4000);
  }
  EXPECT_FALSE(d.back().measurements);
  EXPECT_NEAR(double(*c.known_delay), 6000.0, 3.0);
  EXPECT_TRUE(c.measurements.empty());
  EXPECT_EQ(c.align, 11);
  EXPECT_FALSE(c.converged);  // shifted by four frames
}

TEST(EchoCanceller, RealignmentKeepsPartitionsInRangeAndClearsConvergenceOnBigShifts) {
  struct Case {
    int64_t align, delay, want_align;
    bool keeps_converged;
  } cases[] = {
      {0, 4000, 7, false},  // shift 7
      {7, 4000, 7, true},   // o = 640: in the kept window
      {7, 4300, 7, true},   // o = 940
      {7, 3500, 6, true},   // o = 140: back by one frame
      {7, 4560, 8, true},   // o = 1200: on by one frame
      {7, 5000, 9, true},   // o = 1640: on by two
      {2, 3500, 6, false},  // o = 2540: on by four
      {7, 100, 0, false},   // o < 0: back by seven
      {0, 30000, 50, false},
  };
  for (auto k : cases) {
    EchoCanceller c;
    c.align = k.align;
    c.converged = true;
    c.good_frames = 40;
    for (size_t j = 0; j < kParts; ++j) {
      c.main[j].fill(Cpx(float(j + 1), 0));
      c.shadow[j].fill(Cpx(0, float(j + 1)));
    }
    c.realign(k.delay);
    EXPECT_EQ(c.align, k.want_align) << k.delay;
    EXPECT_EQ(c.converged, k.keeps_converged) << k.delay;
    const int64_t s = k.want_align - k.align;
    for (int64_t j = 0; j < int64_t(kParts); ++j) {
      const int64_t from = j + s;
      const float want = from >= 0 && from < int64_t(kParts) ? float(from + 1) : 0.0f;
      EXPECT_EQ(c.main[size_t(j)][100].real(), want) << k.delay << " partition " << j;
      EXPECT_EQ(c.shadow[size_t(j)][480].imag(), want) << k.delay << " partition " << j;
    }
  }
}

TEST(EchoCanceller, ShadowTakesOverAndConstraintsRotate) {
  EchoCanceller c;
  Room room;
  room.taps = {{200, 0.8f}};
  FftPair f;
  std::vector<float> t(kFft);
  auto causal = [&](size_t j) {
    f.inverse(c.shadow[j], t);
    double tail = 0, all = 1e-30;
    for (size_t i = 0; i < kFft; ++i) (i >= kFrame ? tail : all) += double(t[i]) * t[i];
    return tail / all < 1e-9;
  };
  for (int i = 0; i < 20; ++i) run(c, room);  // every partition has seen reference by now
  for (int round = 0; round < 3; ++round) {
    const uint64_t phase = c.constraint_phase;
    run(c, room);
    EXPECT_EQ(c.constraint_phase, phase + 1);
    size_t loose = 0;
    for (size_t j = 0; j < kParts; ++j) {
      if ((j + phase) % 3 == 0)
        EXPECT_TRUE(causal(j)) << "phase " << phase << " partition " << j;
      else
        loose += !causal(j);
    }
    EXPECT_GT(loose, 0u);  // the others wait for their turn
  }

  // The main filter only ever changes by taking a copy of a shadow that does four times better.
  EchoCanceller d;
  bool exchanged = false;
  for (int i = 0; i < 100 && !exchanged; ++i) {
    const Partitions before = d.main;
    const float s_before = d.s_main;
    run(d, room);
    if (d.main != before) {
      exchanged = true;
      EXPECT_EQ(d.main, d.shadow);
      EXPECT_EQ(d.s_main, d.s_shadow);
      EXPECT_LT(d.s_main, s_before);
    }
  }
  EXPECT_TRUE(exchanged);
}

TEST(ResidualSuppressor, CouplingHoldsForSixtyUnlearnedFramesThenLearnsWithCappedRise) {
  EchoCanceller c;
  Room room;
  room.taps.clear();  // the far end talks, the microphone hears nothing
  for (int f = 1; f <= 60; ++f) run(c, room);
  EXPECT_EQ(c.res.unlearned, 60u);
  EXPECT_FALSE(c.res.learning);
  for (double cb : c.res.coupling) EXPECT_EQ(cb, 2.0);
  run(c, room);
  for (double cb : c.res.coupling) EXPECT_DOUBLE_EQ(cb, 1.4);
  run(c, room);
  for (double cb : c.res.coupling) EXPECT_DOUBLE_EQ(cb, 0.98);

  // A strong correlation peak starts learning: with fewer than 200 unlearned frames
  // each coupling falls to its ring maximum at once.
  for (int f = 0; f < 80; ++f) run(c, room);
  c.peak_score = 11.0f;
  room.taps = {{0, 0.3f}};
  run(c, room);
  ASSERT_TRUE(c.res.learning);
  for (size_t b = 0; b < kBands; ++b) {
    double mx = 1e-6;
    for (double v : c.res.ring[b]) mx = std::max(mx, v);
    EXPECT_DOUBLE_EQ(c.res.coupling[b], mx) << b;
  }
  // From then on a coupling rises by at most 0.3 % per strong frame.
  auto before = c.res.coupling;
  for (int f = 0; f < 50; ++f) {
    run(c, room);
    for (size_t b = 0; b < kBands; ++b) {
      EXPECT_LE(c.res.coupling[b], before[b] * 1.003 * (1 + 1e-12)) << b;
      EXPECT_GT(c.res.coupling[b], before[b]) << b;
    }
    before = c.res.coupling;
  }
}

TEST(ResidualSuppressor, NearTalkerIsNotSuspectedUnderPureEchoAndGainsRecoverSlowly) {
  EchoCanceller c;
  Room room;
  room.taps = {{4000, 0.5f}};
  int near_frames = 0;
  for (int f = 0; f < 300; ++f) {
    run(c, room);
    if (f > 150 && c.near_end) ++near_frames;
  }
  EXPECT_LT(near_frames, 8);
  // Gains fall at once and rise by 0.35 of the gap per frame.
  c.res.gains.fill(0.1f);
  room.silent = true;
  room.taps.clear();
  for (int f = 0; f < 70; ++f) run(c, room);  // far end gone from the whole ring
  c.res.gains.fill(0.1f);
  run(c, room);
  EXPECT_NEAR(c.res.gains[100], 0.1f + 0.35f * 0.9f, 1e-6f);
}

TEST(EchoCanceller, OneCallAllocatesOnlyItsOutputFrame) {
  EchoCanceller c;
  Room room;
  room.taps = {{1500, 0.5f}, {1900, 0.2f}};
  std::vector<std::pair<Frame, Frame>> frames;
  for (int f = 0; f < 400; ++f) frames.push_back(room.next());
  for (int f = 0; f < 150; ++f) ASSERT_TRUE(c.process(frames[size_t(f)].first, frames[size_t(f)].second));
  const uint64_t before = g_allocations.load();
  for (int f = 150; f < 400; ++f) {
    auto out = c.process(frames[size_t(f)].first, frames[size_t(f)].second);
    ASSERT_TRUE(out);
  }
  EXPECT_EQ(g_allocations.load() - before, 250u);
  EXPECT_TRUE(c.known_delay);  // decisions, realignment and tracking were among them
}

TEST(EchoCanceller, RoomEchoIsRemovedAndANearTalkerComesThrough) {
  // A direct path at 20 ms and seeded reflections decaying within 120 ms.
  Room room;
  room.taps = {{960, 0.6f}};
  std::mt19937 rng(21);
  std::uniform_int_distribution<size_t> at(1000, 5759);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (int i = 0; i < 40; ++i) {
    const size_t d = at(rng);
    room.taps.emplace_back(d, 0.25f * g(rng) * std::exp(-float(d - 960) / 1500.0f));
  }
  EchoCanceller c;
  double in = 0, left = 0;
  for (int f = 0; f < 800; ++f) {
    auto [mic, ref] = room.next();
    auto out = c.process(mic, ref);
    ASSERT_TRUE(out);
    if (f >= 600) {
      in += power(mic);
      left += power(*out);
    }
  }
  EXPECT_NEAR(double(c.known_delay.value_or(0)), 960.0, 2.0);
  const double erle = 10 * std::log10(in / left);
  EXPECT_GT(erle, 20.0);
  // Double talk: a near-end tone over the echo is kept and flagged.
  double near = 0, kept = 0;
  int flagged = 0;
  double phase = 0;
  for (int f = 0; f < 100; ++f) {
    auto [mic, ref] = room.next();
    Frame voice(kFrame);
    for (auto& v : voice) v = 0.1f * std::sin(float(phase += 2 * M_PI * 700 / 48000));
    for (size_t i = 0; i < kFrame; ++i) mic[i] += voice[i];
    auto out = c.process(mic, ref);
    ASSERT_TRUE(out);
    if (f >= 10) {
      near += power(voice);
      kept += power(*out);
      flagged += c.near_end;
    }
  }
  std::printf("room: echo removed by %.1f dB; near end kept at %.1f dB, flagged in %d of 90 frames\n", erle,
              10 * std::log10(kept / near), flagged);
  EXPECT_GT(10 * std::log10(kept / near), -6.0);
  EXPECT_GT(flagged, 60);
}
