/*
 * Calls the meeting audio callbacks directly, without a device or audio thread, so each test
 * passes in its own buffers and timestamps. The speaker callback pulls playout samples, converts
 * them to the device rate and adds what it played to a reference queue; the microphone callback
 * mixes down, resamples to 48 kHz and fills a capped sink. Both are given a gap detector that
 * turns late timestamps into lost frames, so a test must advance its time by frames divided by
 * rate unless it wants a gap. The queues, gap counters and clock logs are shared cells that the
 * tests read back after the calls.
 */
#include "media/audio/meet_callbacks.hpp"

#include <gtest/gtest.h>

using namespace audio;
using namespace std::chrono_literals;

namespace {

MeetSpeakerState speaker(uint32_t rate, uint16_t channels, std::shared_ptr<base::ManualClock> clock) {
  MeetSpeakerState s;
  s.rate = rate;
  s.channels = channels;
  // The gap detector has its own rate, used to turn seconds of lateness into frames, so it has to
  // match the stream rate.
  s.gaps.rate = rate;
  s.playout = meetaudio_dsp::make_playout();
  s.reference = std::make_shared<ReferenceQueue>();
  s.gap_counter = std::make_shared<std::atomic<uint32_t>>(0);
  s.log = std::make_shared<ClockLog>(clock->now());
  s.clock = clock;
  return s;
}

}  // namespace

TEST(GapDetector, FillsLateCallbacksMovesBaselineOnJumpsAndAfterThreeEarly) {
  GapDetector g;
  g.rate = 48000;
  double t = 0;
  EXPECT_EQ(g.update(t, 480), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g.update(t += 0.01, 480), 0u);
  // 30 ms late beyond the offset: 1440 frames lost.
  EXPECT_EQ(g.update(t += 0.04, 480), 1440u);
  EXPECT_EQ(g.gap_count, 1u);
  EXPECT_EQ(g.update(t += 0.01, 480), 0u);
  // A jump of two seconds moves the baseline only.
  EXPECT_EQ(g.update(t += 2.01, 480), 0u);
  EXPECT_NEAR(g.offset, 2.0, 1e-6);
  EXPECT_EQ(g.gap_count, 1u);
  EXPECT_EQ(g.update(t += 0.01, 480), 0u);
  // Three early callbacks in a row take their lateness as the new offset.
  double before = g.offset;
  // The timestamp goes back 40 ms where 10 ms forward was due, so this callback and the next two
  // are 50 ms early. Two leave the offset alone; the third moves it from about 2.0 to 1.95 and
  // resets the count.
  g.update(t += 0.01 - 0.05, 480);
  g.update(t += 0.01, 480);
  EXPECT_EQ(g.offset, before);
  g.update(t += 0.01, 480);
  EXPECT_LT(g.offset, before - 0.04);
  EXPECT_EQ(g.early_count, 0u);
}

TEST(ClockLog, KeepsAtMostTwoThousandPairs) {
  base::ManualClock clock;
  ClockLog log(clock.now());
  for (uint64_t i = 0; i < 2000; ++i) ClockLog::push(log, clock, i);
  EXPECT_EQ(log.pairs.lock_anyway()->size(), 2000u);
  clock.advance(1500ms);
  // A push onto a full log first drops the oldest 1000 pairs, leaving 1000 plus the new one, so
  // the front is now value 1000.
  ClockLog::push(log, clock, 7);
  auto p = log.pairs.lock_anyway();
  EXPECT_EQ(p->size(), 1001u);
  EXPECT_EQ(p->front().second, 1000u);
  EXPECT_DOUBLE_EQ(p->back().first, 1.5);
}

TEST(MeetSpeaker, TakesExactly48kPerSecondAt44100AndKeepsTheReference) {
  auto clock = std::make_shared<base::ManualClock>();
  auto s = speaker(44100, 2, clock);
  // The 100000 samples outlast the 96000 played below, and 16384 / 32768 gives the 0.5 checked
  // later.
  s.playout->lock_anyway()->direct.assign(100000, 16384);
  std::vector<float> buf(2 * 441);
  double t = 0;
  meet_out_f32(s, buf, t);
  EXPECT_EQ(s.played, 480u);
  std::vector<float> b440(2 * 440);
  size_t frames = 441;
  uint64_t before = s.played;
  for (int i = 0; i < 100; ++i) {
    meet_out_f32(s, b440, t += 440.0 / 44100);
    frames += 440;
    uint64_t took = s.played - before;
    before = s.played;
    // 440 frames need 440 * 48000 / 44100 = 478.9 samples, so the count alternates and the
    // fraction must carry over between calls.
    EXPECT_TRUE(took == 478 || took == 479) << took;
  }
  // Fills up to a whole second, here 88200 frames, where the total must be exactly 96000 with no
  // rounding drift.
  while (frames % 44100 != 0) {
    size_t n = std::min<size_t>(440, 44100 - frames % 44100);
    std::vector<float> b(2 * n);
    meet_out_f32(s, b, t += double(n) / 44100);
    frames += n;
  }
  EXPECT_EQ(s.played, frames / 44100 * 48000);
  EXPECT_EQ(s.gap_counter->load(), 0u);
  EXPECT_NEAR(b440[0], 0.5f, 1e-6);
  EXPECT_EQ(b440[0], b440[1]);
  EXPECT_LE(s.reference->lock_anyway()->size(), kMeetQueueCap);
  EXPECT_GT(s.log->pairs.lock_anyway()->size(), 100u);
}

TEST(MeetSpeaker, LateCallbackFillsTheReferenceAndBrokenPlayoutIsSilence) {
  auto clock = std::make_shared<base::ManualClock>();
  auto s = speaker(48000, 1, clock);
  std::vector<float> buf(480);
  double t = 0;
  for (int i = 0; i < 5; ++i) meet_out_f32(s, buf, t += 0.01);
  size_t ref = s.reference->lock_anyway()->size();
  meet_out_f32(s, buf, t += 0.04);
  EXPECT_EQ(s.gap_counter->load(), 1u);
  // The 30 ms hole enters the reference as 1440 samples ahead of the callback's own 480, which
  // keeps it in step with device time.
  EXPECT_EQ(s.reference->lock_anyway()->size(), ref + 1440 + 480);
  s.playout->lock_anyway()->direct.assign(480, 1000);
  s.playout->break_lock();
  meet_out_f32(s, buf, t += 0.01);
  EXPECT_EQ(buf, std::vector<float>(480, 0.0f));
}

TEST(MeetMicrophone, MixesDownResamplesAndCapsTheSink) {
  MeetMicState m;
  auto clock = std::make_shared<base::ManualClock>();
  m.rate = 24000;
  m.gaps.rate = 24000;
  m.channels = 2;
  m.resampler = std::make_shared<meetaudio_dsp::Resampler>(24000, 0.97);
  m.sink = std::make_shared<CaptureSink>();
  m.gap_counter = std::make_shared<std::atomic<uint32_t>>(0);
  m.log = std::make_shared<ClockLog>(clock->now());
  m.clock = clock;
  std::vector<float> in(2 * 240);
  for (size_t i = 0; i < 240; ++i) in[2 * i] = in[2 * i + 1] = 0.25f;
  double t = 0;
  for (int i = 0; i < 300; ++i) meet_in_f32(m, in, t += 0.01);
  auto sink = m.sink->lock_anyway();
  EXPECT_EQ(sink->size(), kMeetQueueCap);
  EXPECT_NEAR(sink->back(), 0.25f, 1e-6);
  // Less the converter's start: 15 input samples at 24 kHz.
  EXPECT_NEAR(double(m.captured), 300 * 480.0 - 30, 2);
}
