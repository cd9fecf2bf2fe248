/*
 * Feeds the picture watchdog invented times, picture numbers and host reports, and checks which
 * state it settles on and what it requests. Sim holds the watchdog's memory between ticks; each
 * tick passes that memory with the current inputs to watch_tick and collects requests with their
 * time, plus the log lines. Tests either change the inputs and tick by hand or let run_for do the
 * stepping. No real time passes, so limits are checked to the exact tick.
 */
#include "viewer/session/picture_watch.hpp"

#include <gtest/gtest.h>

namespace {

using viewer::PictureState;
using viewer::WatchRequest;

// Drives the watchdog tick by tick (250 ms) and records what it asked for.
struct Sim {
  // Equal to the reset time below, so a request's time minus 10,000 is the time since the start:
  // 12,500 means after 2.5 s.
  uint64_t now = 10'000;
  viewer::PictureWatch w = viewer::PictureWatch::reset_at(10'000);
  viewer::WatchTask task{true, 1, PictureState::Fine};
  // Number of the newest picture. Raising it is how a test delivers a picture; leaving it alone
  // makes the picture grow stale.
  uint64_t seq = 1;
  bool keyframe_wait = false;
  std::vector<std::pair<uint64_t, WatchRequest>> requests;
  std::vector<std::string> log;

  bool chatty = false;  // the host sends messages every tick

  void tick() {
    if (chatty) message();
    auto r = viewer::watch_tick(w, task, true, seq, keyframe_wait, now);
    if (r.request != WatchRequest::None) requests.emplace_back(now, r.request);
    log.insert(log.end(), r.log_lines.begin(), r.log_lines.end());
  }
  // The end is not ticked: run_for(2750) from 10,000 ticks last at 12,500 and leaves now at
  // 12,750. Tests rely on that gap to change something before the next tick.
  void run_for(uint64_t ms) {
    for (uint64_t end = now + ms; now < end; now += 250) tick();
  }
  // A sign of life from the host without a new picture; it holds off Lost but does not end a stale
  // period.
  void message() { w.last_message = now; }
};

TEST(PictureWatch, UnchangedScreenWithStillReportsStaysFine) {
  Sim s;
  // 40 ticks are 10 s, well past the 2.5 s after which an unchanged picture is asked for elsewhere
  // in these tests.
  for (int i = 0; i < 40; ++i) {
    if (i % 8 == 0) {  // a Still with blocked clear every 2 s
      s.w.still_seen = true;
      s.w.running_at = s.now;
      s.message();
    }
    s.tick();
    s.now += 250;
  }
  EXPECT_TRUE(s.requests.empty());
  EXPECT_EQ(PictureState(s.w.state), PictureState::Fine);
  EXPECT_TRUE(s.log.empty());
}

TEST(PictureWatch, StalePictureAsksOnceThenRefreshesThenRepeats) {
  Sim s;
  for (int i = 0; i < 48; ++i) {  // messages keep coming, the picture does not change
    s.message();
    s.tick();
    s.now += 250;
  }
  ASSERT_GE(s.requests.size(), 3u);
  EXPECT_EQ(s.requests[0], std::make_pair(uint64_t(12'500), WatchRequest::Keyframe));
  EXPECT_EQ(s.requests[1], std::make_pair(uint64_t(15'000), WatchRequest::Refresh));
  EXPECT_EQ(s.requests[2], std::make_pair(uint64_t(16'500), WatchRequest::Keyframe));
  // Later repeats are checked only for their spacing of at least 1.5 s, not for exact times.
  for (size_t i = 3; i < s.requests.size(); ++i) EXPECT_GE(s.requests[i].first - s.requests[i - 1].first, 1500u);
  ASSERT_GE(s.log.size(), 2u);
  EXPECT_EQ(s.log[0], "viewer: picture Fine -> Stalled (probes 1, refreshes 1, hints 1)");
  EXPECT_EQ(s.log[1], "viewer: no picture although asked - refresh requested");
  s.seq++;
  s.tick();
  EXPECT_EQ(PictureState(s.w.state), PictureState::Fine) << "a new picture ends the stale period";
}

TEST(PictureWatch, NewStalePeriodWithinEightSecondsDoesNotAskAtOnce) {
  Sim s;
  s.chatty = true;
  s.run_for(2750);  // first ask at 12,500
  ASSERT_EQ(s.requests.size(), 1u);
  s.seq++;  // a picture at 12,750
  // Ticks from 12,750 to 20,250. The first ask was at 12,500, so the 8 s end at 20,500, just one
  // tick after this run; the next run_for supplies it.
  s.run_for(7750);
  ASSERT_EQ(s.requests.size(), 1u) << "stale again from 15,250, but within 8 s of the last first ask";
  EXPECT_EQ(PictureState(s.w.state), PictureState::Fine);
  s.run_for(250);
  ASSERT_EQ(s.requests.size(), 2u);
  EXPECT_EQ(s.requests[1], std::make_pair(uint64_t(20'500), WatchRequest::Keyframe));
}

TEST(PictureWatch, BlockedThenDecidedByTheOtherRules) {
  Sim s;
  s.w.still = 1;
  s.w.blocked_at = s.now;
  s.w.still_seen = true;
  s.message();
  s.tick();
  EXPECT_EQ(PictureState(s.w.state), PictureState::Blocked);
  s.now += 2250;
  s.message();
  s.tick();
  EXPECT_EQ(PictureState(s.w.state), PictureState::Blocked);
  // The running report is now newer than the blocked one from 10,000. On the tick at 12,500 the
  // blocked report is dropped and the state falls back to Fine.
  s.w.running_at = s.now;  // the host reports that it captures again
  s.now += 250;
  s.tick();
  EXPECT_EQ(s.w.still, 0u) << "the report is 2.5 s old";
  EXPECT_EQ(PictureState(s.w.state), PictureState::Fine);
  EXPECT_TRUE(s.requests.empty()) << "blocked never asks";
}

TEST(PictureWatch, LostAfterFiveSilentSecondsWithoutRequests) {
  Sim s;
  s.w.still_seen = true;  // keeps the stale-picture asks out of this test
  s.run_for(5000);
  // run_for stopped at 14,750, so this tick at 15,000 is the first with a full 5 s of silence.
  s.tick();
  EXPECT_EQ(PictureState(s.w.state), PictureState::Lost);
  for (auto& r : s.requests) EXPECT_LT(r.first, 15'000u) << "no request once lost";
  // Neither the time nor last_message moves here, so the new picture alone ends Lost.
  s.seq++;
  s.tick();
  EXPECT_NE(PictureState(s.w.state), PictureState::Lost) << "the first picture brings it back";
  // Counts only state changes, as the line about a missing picture starts differently. Two means
  // into Lost and out again, with no state in between.
  int changes = 0;
  for (auto& l : s.log) changes += l.starts_with("viewer: picture ");
  EXPECT_EQ(changes, 2);
}

TEST(PictureWatch, DecoderWaitingForAKeyframe) {
  Sim s;
  s.w.still_seen = true;
  s.keyframe_wait = true;
  for (int i = 0; i < 20; ++i) {
    s.message();
    s.tick();
    s.now += 250;
  }
  EXPECT_EQ(PictureState(s.w.state), PictureState::Stalled);
  // Other kinds of request are left out of the comparison. The ticks run on to 14,750, so a repeat
  // right after 14,000 would show up.
  std::vector<uint64_t> refreshes;
  for (auto& r : s.requests)
    if (r.second == WatchRequest::Refresh) refreshes.push_back(r.first);
  EXPECT_EQ(refreshes, std::vector<uint64_t>{14'000}) << "one refresh once the decoder waited 4 s";
}

}  // namespace
