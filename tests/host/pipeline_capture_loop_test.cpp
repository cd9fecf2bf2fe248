// The capture loop against a scripted capturer on a manual clock.
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "host/capture_loop.hpp"
#include "host/encoder_thread.hpp"
#include "media/codec/colour_convert.hpp"
#include "pipeline_fakes.hpp"

namespace {

using namespace pipetest;
using hostside::CaptureLoop;

std::chrono::milliseconds ms_since(base::ManualClock& c, base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(c.now() - t);
}

// Runs cycles until a picture reaches the channel (taking it, and the key-frame request
// as the encoder would) or `limit` passes; returns it.
std::optional<hostside::EncoderInput> run_until_picture(LoopRig& rig, CaptureLoop& loop,
                                                        std::chrono::milliseconds limit) {
  const auto start = rig.clock->now();
  while (rig.clock->now() - start < limit) {
    loop.cycle();
    if (auto p = rig.take_picture()) return p;
  }
  return std::nullopt;
}

TEST(CaptureLoopTarget, SizesAreCappedEvenAndAtLeastTwo) {
  struct Case {
    uint32_t w, h, cap, ew, eh;
  } cases[] = {
      {1920, 1080, 1920, 1920, 1080}, {3840, 2160, 1920, 1920, 1080}, {2560, 1440, 1280, 1280, 720},
      {1366, 768, 1280, 1280, 720},   {1001, 601, 4096, 1000, 600},   {0, 0, 1920, 2, 2},
      {3, 3, 1920, 2, 2},             {5000, 3, 1920, 1920, 2},
  };
  for (const auto& c : cases) {
    auto [w, h] = hostside::target_size(c.w, c.h, c.cap);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " cap " << c.cap;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " cap " << c.cap;
  }
}

TEST(CaptureLoopStart, TellsTheViewerAboutTheScreen) {
  LoopRig rig;
  rig.screen->x = 100;
  rig.screen->y = 50;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  EXPECT_EQ(rig.out.all<proto::ScreenInfo>(), (std::vector<proto::ScreenInfo>{{64, 48}}));
  auto mons = rig.out.all<proto::Monitors>();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].active, 0);
  EXPECT_EQ(mons[0].list.size(), 2u);
  EXPECT_EQ(rig.out.count<proto::Resolutions>(), 1u);
  EXPECT_EQ(rig.args.capture_rect->get(), (hostside::ScreenRect{100, 50, 64, 48}));
  ASSERT_FALSE(rig.statuses.empty());
  EXPECT_EQ(rig.statuses.back(), "Aufnahme: dxgi 64x48 (Bildschirm 1/2)");
  EXPECT_TRUE(rig.logged("Sitzung startet: backend dxgi 64x48 bei 100,50 (Bildschirm 0)"));
}

TEST(CaptureLoopStart, NoScreenEndsTheLoopAndClosesThePictureChannel) {
  LoopRig rig;
  rig.open_fails = true;
  hostside::capture_loop(rig.args);
  EXPECT_EQ(rig.statuses, (std::vector<std::string>{"Kein Bildschirm gefunden"}));
  hostside::PictureChannel::Wait why{};
  EXPECT_FALSE(rig.pictures->recv(0ms, &why));
  EXPECT_EQ(why, hostside::PictureChannel::Wait::Closed);
}

TEST(CaptureLoopPacing, GrabsAreAtLeast12_8MsApart) {
  LoopRig rig;
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 20; ++i) {
    loop.cycle();
    rig.take_picture();
  }
  const auto& g = rig.cap().grabs;
  ASSERT_EQ(g.size(), 20u);
  for (size_t i = 1; i < g.size(); ++i) EXPECT_GE(g[i] - g[i - 1], 12800us) << i;
  // Grabs that take their full 16 ms need no extra pause.
  rig.cap().fallback = GrabOutcome::Unchanged;
  loop.cycle();
  loop.cycle();
  EXPECT_EQ(g[g.size() - 1] - g[g.size() - 2], 16ms);
}

TEST(CaptureLoopIdle, WithoutVideoAStillScreenIsRepeatedOncePerSecond) {
  for (bool no_repeat : {false, true}) {
    SCOPED_TRACE(no_repeat ? "VN_TEST_NO_IDLE_REPEAT" : "repeat");
    LoopRig rig;
    rig.args.settings.no_idle_repeat = no_repeat;
    rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame}; };
    CaptureLoop loop(rig.args);
    ASSERT_TRUE(loop.start());
    loop.cycle();
    auto first = rig.take_picture();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->nv12);
    EXPECT_EQ(first->pixels.size(), 64u * 48 * 3);
    const auto shown = rig.clock->now();
    for (int round = 0; round < 3; ++round) {
      auto again = run_until_picture(rig, loop, 1100ms);
      if (no_repeat) {
        EXPECT_FALSE(again);
        continue;
      }
      ASSERT_TRUE(again) << "round " << round;
      EXPECT_FALSE(again->nv12);
      EXPECT_TRUE(rig.args.keyframe_request->exchange(false)) << "a repeat is a whole picture";
      auto elapsed = ms_since(*rig.clock, shown);
      EXPECT_GE(elapsed, std::chrono::milliseconds(1000 * (round + 1)));
      EXPECT_LT(elapsed, std::chrono::milliseconds(1000 * (round + 1) + 40 * (round + 1)));
    }
  }
}

TEST(CaptureLoopIdle, WithVideoAndNoRefineABoostedKeyFrameFollowsStillnessThenEveryTenSeconds) {
  LoopRig rig;
  rig.args.video_wanted->store(true);
  rig.args.settings.no_refine = [] { return true; };
  rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame}; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  loop.cycle();
  auto first = rig.take_picture();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->nv12);
  EXPECT_EQ(first->pixels.size(), 64u * 48 * 3 / 2);
  const auto still_since = rig.clock->now();

  auto boosted = run_until_picture(rig, loop, 1000ms);
  ASSERT_TRUE(boosted);
  EXPECT_GE(ms_since(*rig.clock, still_since), 250ms);
  EXPECT_LT(ms_since(*rig.clock, still_since), 300ms);
  EXPECT_TRUE(rig.args.boost_request->exchange(false));
  EXPECT_TRUE(rig.args.keyframe_request->exchange(false));
  const auto key_at = rig.clock->now();

  auto next = run_until_picture(rig, loop, 11000ms);
  ASSERT_TRUE(next);
  EXPECT_GE(ms_since(*rig.clock, key_at), 10000ms);
  EXPECT_FALSE(rig.args.boost_request->load()) << "only the first key frame of a still phase is boosted";
  EXPECT_TRUE(rig.args.keyframe_request->load());
}

TEST(CaptureLoopIdle, WithVideoAndNoLayerOneWholePictureRefineFollowsStillness) {
  LoopRig rig;
  rig.args.video_wanted->store(true);
  rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame}; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  loop.cycle();
  ASSERT_TRUE(rig.take_picture());
  EXPECT_FALSE(run_until_picture(rig, loop, 3000ms)) << "a refined still picture is not repeated";
  auto refines = rig.out.all<proto::Refine>();
  ASSERT_EQ(refines.size(), 1u);
  EXPECT_EQ(refines[0].width, 64u);
  EXPECT_EQ(refines[0].tiles.size(), 1u);
  EXPECT_EQ(rig.out.count<proto::Damage>(), 0u) << "no layer without layer_wanted";
}

TEST(CaptureLoopBusy, AChangeTheBusyEncoderRefusedIsOfferedAgainOnceItHasRoom) {
  LoopRig rig;
  rig.args.video_wanted->store(true);
  rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame, GrabOutcome::NewFrame}; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  loop.cycle();  // the first picture waits in the channel: the encoder is busy
  rig.screen->shade = 200;
  loop.cycle();  // the change is refused
  auto first = rig.take_picture();
  ASSERT_TRUE(first);
  auto again = run_until_picture(rig, loop, 100ms);
  ASSERT_TRUE(again) << "the refused change was dropped";
  ASSERT_FALSE(again->pixels.empty());
  EXPECT_NE(again->pixels[0], first->pixels[0]) << "the changed screen, not the old one";
  EXPECT_EQ(rig.out.count<proto::Refine>(), 0u) << "no refine of a picture the viewer never got";
}

TEST(CaptureLoopIdle, WithTheLayerAStillScreenRefinesInsteadOfRepeating) {
  LoopRig rig;
  rig.args.video_wanted->store(true);
  rig.args.layer_wanted->store(true);
  rig.backend = "screenshot";  // changes found by the block hashes
  rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame}; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.out.clear();
  loop.cycle();
  ASSERT_TRUE(rig.take_picture());
  // The layer's first message (it rides with the picture, so the cycle's cursor may be ahead).
  auto first_layer = std::find_if(rig.out.msgs.begin(), rig.out.msgs.end(), [](const proto::Msg& m) {
    return std::holds_alternative<proto::Damage>(m) || std::holds_alternative<proto::Refine>(m);
  });
  ASSERT_NE(first_layer, rig.out.msgs.end());
  auto* d = std::get_if<proto::Damage>(&*first_layer);
  ASSERT_NE(d, nullptr) << "the layer starts with a whole-layer Damage";
  EXPECT_EQ(d->rects, (std::vector<proto::DamageRect>{{0, 0, 64, 48}}));
  EXPECT_FALSE(run_until_picture(rig, loop, 5000ms)) << "no repeats while the layer refines";
  EXPECT_GE(rig.out.count<proto::Refine>(), 1u);
  // A pending key-frame request is the one thing that repeats the picture.
  rig.args.keyframe_request->store(true);
  EXPECT_TRUE(run_until_picture(rig, loop, 200ms));
}

// Video with the refine layer, changes found by the block hashes, one new picture.
void with_layer(LoopRig& rig) {
  rig.args.video_wanted->store(true);
  rig.args.layer_wanted->store(true);
  rig.backend = "screenshot";
  rig.setup = [](ScriptCapturer& c) { c.script = {GrabOutcome::NewFrame}; };
}

// The layer's Damage rides with its picture; a refine patch made while that picture is
// still at the encoder must not reach the viewer before it (the Damage would drop it).
TEST(CaptureLoopLayer, DamageRidesWithItsPictureAndNoRefineOvertakesIt) {
  LoopRig rig;
  with_layer(rig);
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.out.clear();
  loop.cycle();
  // The encoder is slow: the picture stays in the channel while the screen is still.
  const auto until = rig.clock->now() + 3000ms;
  while (rig.clock->now() < until) loop.cycle();
  EXPECT_EQ(rig.out.count<proto::Damage>(), 0u) << "the Damage went without its picture";
  EXPECT_EQ(rig.out.count<proto::Refine>(), 0u) << "a refine patch overtook the Damage";
  auto p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ahead.empty());
  ASSERT_FALSE(rig.out.msgs.empty());
  EXPECT_TRUE(std::holds_alternative<proto::Damage>(rig.out.msgs.back())) << "it came with the picture";
  EXPECT_FALSE(run_until_picture(rig, loop, 3000ms));
  size_t damage_at = rig.out.msgs.size(), refine_at = rig.out.msgs.size();
  for (size_t i = rig.out.msgs.size(); i-- > 0;) {
    if (std::holds_alternative<proto::Damage>(rig.out.msgs[i])) damage_at = i;
    if (std::holds_alternative<proto::Refine>(rig.out.msgs[i])) refine_at = i;
  }
  ASSERT_LT(refine_at, rig.out.msgs.size()) << "the still screen was not refined";
  EXPECT_LT(damage_at, refine_at);
}

// With the direct path on, the held Damage goes out on its own only when the path has a
// frame to send its own picture from; without one it rides with the encoder's picture.
// (No encoder takes the card's frame here, so the picture then goes the usual way.)
TEST(CaptureLoopLayer, DamageGoesFirstOnlyWhenTheDirectPathHasAFrame) {
  for (bool frame : {true, false}) {
    SCOPED_TRACE(frame ? "a frame on the card" : "no frame on the card");
    LoopRig rig;
    with_layer(rig);
    rig.args.settings.no_direct = false;
    int asked = 0;
    rig.args.world.gpu_frame = [&](capture::Capturer&, uint32_t, uint32_t) {
      ++asked;
      return frame ? std::optional<hostside::GpuFrame>(hostside::GpuFrame{}) : std::nullopt;
    };
    CaptureLoop loop(rig.args);
    ASSERT_TRUE(loop.start());
    rig.out.clear();
    loop.cycle();
    ASSERT_EQ(asked, 1);
    EXPECT_EQ(rig.out.count<proto::Damage>(), frame ? 1u : 0u);
    auto p = rig.take_picture();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ahead.empty(), frame);
  }
}

// Without a picture to ride with (the channel refuses it), the Damage goes on its own.
TEST(CaptureLoopLayer, DamageOfARefusedPictureGoesOnItsOwn) {
  LoopRig rig;
  with_layer(rig);
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  loop.cycle();
  auto first = rig.take_picture();  // the encoder took the first one and sent what rode with it
  ASSERT_TRUE(first);
  // Damage is told only of tiles the viewer holds sharp: the still screen is refined first.
  EXPECT_FALSE(run_until_picture(rig, loop, 3000ms));
  ASSERT_GE(rig.out.count<proto::Refine>(), 1u);
  rig.out.clear();
  ASSERT_TRUE(rig.pictures->try_send(hostside::EncoderInput{}));  // the encoder is busy again
  rig.screen->shade = 200;
  rig.cap().script = {GrabOutcome::NewFrame};
  loop.cycle();  // a change: its picture is refused
  EXPECT_EQ(rig.out.count<proto::Damage>(), 1u) << "the Damage of a refused picture waited";
}

// Typing in one tile while the others have settled: their refine pass comes due between
// two pictures and runs in the next picture's cycle (no wake of its own), never before its
// time; once the pictures stop, a due pass runs on a still cycle as before.
TEST(CaptureLoopLayer, ADueRefinePassRidesOnTheNextPictureWhilePicturesCome) {
  LoopRig rig;
  rig.args.video_wanted->store(true);
  rig.args.layer_wanted->store(true);
  rig.screen->w = 256;
  rig.screen->h = 64;  // four tiles in a row
  const auto start = rig.clock->now();
  auto next_picture = start;
  bool typing = true;
  std::vector<std::pair<base::Clock::time_point, GrabOutcome>> grabs;
  rig.setup = [&](ScriptCapturer& c) {
    c.timed = [&](uint32_t limit_ms) {
      const auto limit = std::chrono::milliseconds(limit_ms);
      GrabOutcome o = GrabOutcome::Unchanged;
      if (typing && next_picture <= rig.clock->now() + limit) {
        rig.clock->advance(std::max(next_picture - rig.clock->now(), base::Clock::duration(0)));
        next_picture = rig.clock->now() + 33ms;
        if (rig.clock->now() > start) c.next_damage = std::vector<capture::DirtyRect>{{4, 4, 20, 16}};  // tile 0
        rig.screen->shade = uint8_t(rig.screen->shade + 1);
        o = GrabOutcome::NewFrame;
      } else {
        rig.clock->advance(limit);
      }
      grabs.push_back({rig.clock->now(), o});
      return o;
    };
  };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.out.clear();
  std::optional<std::pair<base::Clock::time_point, GrabOutcome>> first_pass;
  while (rig.clock->now() - start < 1500ms && !first_pass) {
    const size_t before = rig.out.count<proto::Refine>();
    loop.cycle();
    (void)rig.take_picture();
    if (rig.out.count<proto::Refine>() > before) first_pass = grabs.back();
  }
  ASSERT_TRUE(first_pass) << "the settled tiles were never refined";
  EXPECT_EQ(first_pass->second, GrabOutcome::NewFrame) << "the pass took a wake of its own";
  EXPECT_GE(first_pass->first - start, 250ms) << "refined before the tiles had settled";
  EXPECT_LT(first_pass->first - start, 250ms + 40ms);
  // The pictures stop: tile 0 settles and is refined on a still cycle.
  typing = false;
  const auto stopped = rig.clock->now();
  std::optional<std::pair<base::Clock::time_point, GrabOutcome>> last_pass;
  while (rig.clock->now() - stopped < 1500ms && !last_pass) {
    const size_t before = rig.out.count<proto::Refine>();
    loop.cycle();
    if (rig.out.count<proto::Refine>() > before) last_pass = grabs.back();
  }
  ASSERT_TRUE(last_pass) << "the last typed tile was never refined";
  EXPECT_EQ(last_pass->second, GrabOutcome::Unchanged);
  EXPECT_LE(last_pass->first - stopped, 250ms + 40ms + 16ms);
}

TEST(CaptureLoopLost, RebuildsEveryEighthLossAlternatingAndReportsBlocked) {
  LoopRig rig;
  bool lost = true;
  rig.setup = [&](ScriptCapturer& c) { c.fallback = lost ? GrabOutcome::Lost : GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.opens.clear();
  for (uint32_t i = 1; i <= 16; ++i) {
    loop.cycle();
    EXPECT_EQ(loop.failures(), i);
    EXPECT_EQ(loop.blocked(), i >= 4) << i;
    if (i == 5) {
      EXPECT_EQ(rig.statuses.back(), "Bildschirmaufnahme schlägt fehl");
    }
  }
  ASSERT_EQ(rig.opens.size(), 2u);
  EXPECT_TRUE(rig.opens[0].use_dxgi);
  EXPECT_FALSE(rig.opens[1].use_dxgi);
  EXPECT_TRUE(rig.logged("Aufnahme verloren (8x) - baue neu auf (schnell=true)"));
  EXPECT_TRUE(rig.logged("Aufnahme verloren (16x) - baue neu auf (schnell=false)"));
  EXPECT_FALSE(loop.use_dxgi());
  EXPECT_TRUE(rig.args.keyframe_request->load());
  auto stills = rig.out.all<proto::Still>();
  ASSERT_FALSE(stills.empty());
  EXPECT_TRUE(stills.back().blocked);
  EXPECT_EQ(rig.log_count("capture heartbeat: capture blocked"), 1u);

  rig.cap().fallback = GrabOutcome::NewFrame;
  for (int i = 0; i < 100; ++i) loop.cycle();
  EXPECT_EQ(loop.failures(), 0u);
  EXPECT_FALSE(rig.out.all<proto::Still>().back().blocked);
  EXPECT_EQ(rig.log_count("capture heartbeat: capture runs again"), 1u);
}

TEST(CaptureLoopLost, ANoticeAtFortyLosses) {
  LoopRig rig;
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::Lost; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 40; ++i) loop.cycle();
  EXPECT_EQ(rig.statuses.back(), "Bildschirmaufnahme hängt - versuche es weiter");
}

TEST(CaptureLoopLost, DuplicationWithoutAFirstPictureSwitchesToScreenshotsOnce) {
  LoopRig rig;
  rig.screen->has_picture = false;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.opens.clear();
  const auto start = rig.clock->now();
  while (rig.opens.empty() && rig.clock->now() - start < 2s) loop.cycle();
  ASSERT_EQ(rig.opens.size(), 1u);
  EXPECT_FALSE(rig.opens[0].use_dxgi);
  EXPECT_GT(ms_since(*rig.clock, start), 700ms);
  EXPECT_TRUE(loop.blocked());
  for (int i = 0; i < 200; ++i) loop.cycle();
  EXPECT_EQ(rig.opens.size(), 1u);
  EXPECT_EQ(rig.log_count("no frames from duplication - switching to the screenshot path"), 1u);
}

// The viewer works on the PC (recent input) while pictures are captured but none is delivered.
struct WatchdogRig : LoopRig {
  WatchdogRig() {
    setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
    clock->advance(3s);
  }
  void run(CaptureLoop& loop, std::chrono::milliseconds span) {
    const auto start = clock->now();
    while (clock->now() - start < span) {
      watch->last_input_ms = watch->ms(*clock);
      loop.cycle();
      take_picture();
    }
  }
};

TEST(CaptureLoopWatchdog, StalePictureGivesAKeyFrameThenARebuild) {
  WatchdogRig rig;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.run(loop, 100ms);
  EXPECT_EQ(rig.watch->keyframes.load(), 1u);
  EXPECT_TRUE(rig.logged("stale picture: no picture reached this viewer"));
  EXPECT_TRUE(rig.args.keyframe_request->exchange(false));
  rig.run(loop, 1700ms);
  EXPECT_EQ(rig.watch->rebuilds.load(), 0u) << "a rebuild waits 2 s after the key frame";
  rig.run(loop, 400ms);
  EXPECT_EQ(rig.watch->rebuilds.load(), 1u);
  EXPECT_EQ(rig.rebuilds.size(), 1u);
  EXPECT_TRUE(rig.args.rebuild_request->load());
  EXPECT_TRUE(rig.logged("stale picture: rebuilding encoder and capture of this session (screen 0, dxgi, 0 sessions on it)"));
}

TEST(CaptureLoopWatchdog, WaitsWhileMessagesQueueAndActsOnceTheyAreWritten) {
  WatchdogRig rig;
  rig.counter->store(3);  // three messages handed on and not yet written
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.run(loop, 3000ms);
  EXPECT_EQ(rig.watch->keyframes.load(), 0u);
  rig.counter->store(2);  // the writer caught up by one
  rig.run(loop, 50ms);
  EXPECT_EQ(rig.watch->keyframes.load(), 1u);
}

TEST(CaptureLoopWatchdog, DeliveredPicturesOrAnIdleViewerNeedNothing) {
  WatchdogRig rig;
  rig.watch->last_delivery_ms = rig.watch->ms(*rig.clock);
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  const auto start = rig.clock->now();
  while (rig.clock->now() - start < 3s) {
    rig.watch->last_input_ms = rig.watch->ms(*rig.clock);
    loop.cycle();
    if (rig.take_picture()) rig.watch->last_delivery_ms = rig.watch->ms(*rig.clock);
  }
  EXPECT_EQ(rig.watch->keyframes.load(), 0u);
  // Input older than 2 s: the viewer is not working, nothing to repair.
  rig.watch->last_input_ms = 1;
  for (int i = 0; i < 300; ++i) loop.cycle();
  EXPECT_EQ(rig.watch->keyframes.load(), 0u);
  EXPECT_EQ(rig.watch->rebuilds.load(), 0u);
}

TEST(CaptureLoopWatchdog, RefreshRebuildsUnlessARebuildWasRecent) {
  LoopRig rig;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.watch->refresh_requested = true;
  loop.cycle();
  EXPECT_EQ(rig.watch->rebuilds.load(), 1u);
  EXPECT_FALSE(rig.watch->refresh_requested.load());
  rig.clock->advance(4s);
  rig.watch->refresh_requested = true;
  rig.args.keyframe_request->store(false);
  loop.cycle();
  EXPECT_EQ(rig.watch->rebuilds.load(), 1u);
  EXPECT_EQ(rig.watch->keyframes.load(), 1u);
  EXPECT_TRUE(rig.args.keyframe_request->load());
  rig.clock->advance(2s);
  rig.watch->refresh_requested = true;
  loop.cycle();
  EXPECT_EQ(rig.watch->rebuilds.load(), 2u);
  // The session's flag for the viewer's Refresh is taken and counted by the loop itself.
  auto viewer_flag = std::make_shared<std::atomic<bool>>(true);
  rig.watch->viewer_refresh = viewer_flag;
  rig.clock->advance(6s);
  loop.cycle();
  EXPECT_EQ(rig.watch->rebuilds.load(), 3u);
  EXPECT_EQ(rig.watch->refresh_requests.load(), 1u);
  EXPECT_FALSE(viewer_flag->load());
  loop.cycle();
  EXPECT_EQ(rig.watch->rebuilds.load(), 3u);
}

TEST(CaptureLoopScreen, MonitorChangeThatFailsKeepsTheOldMonitor) {
  LoopRig rig;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.out.clear();
  rig.open_fails = true;
  rig.args.requested_monitor->store(1);
  loop.cycle();
  EXPECT_EQ(rig.args.requested_monitor->load(), 0);
  EXPECT_EQ(rig.out.count<proto::Monitors>(), 0u);
  rig.open_fails = false;
  rig.args.requested_monitor->store(1);
  loop.cycle();
  auto mons = rig.out.all<proto::Monitors>();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0].active, 1);
  EXPECT_EQ(rig.out.count<proto::Resolutions>(), 1u);
  EXPECT_EQ(rig.statuses.back(), "Aufnahme: dxgi 64x48 (Bildschirm 2/2)");
}

TEST(CaptureLoopScreen, AResolutionChangeGivesOneScreenInfoAndOneKeyFrameRequest) {
  LoopRig rig;
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  for (int i = 0; i < 5; ++i) loop.cycle();
  rig.out.clear();
  rig.args.keyframe_request->store(false);
  rig.screen->w = 80;
  for (int i = 0; i < 5; ++i) loop.cycle();
  EXPECT_EQ(rig.out.all<proto::ScreenInfo>(), (std::vector<proto::ScreenInfo>{{80, 48}}));
  EXPECT_EQ(rig.args.capture_rect->get().w, 80u);
}

TEST(CaptureLoopScreen, PointerIsReportedOnChangeAndOncePerSecond) {
  LoopRig rig;
  rig.screen->x = 10;
  rig.screen->cursor = {42, 12, true};
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  const auto start = rig.clock->now();
  while (rig.clock->now() - start < 2100ms) loop.cycle();
  auto cursors = rig.out.all<proto::Cursor>();
  ASSERT_EQ(cursors.size(), 3u);
  EXPECT_EQ(cursors[0], (proto::Cursor{(42 - 10) * 10000 / 64, 12 * 10000 / 48, true}));
  rig.screen->cursor = {11, 13, false};
  loop.cycle();
  EXPECT_EQ(rig.out.all<proto::Cursor>().back(), (proto::Cursor{10000 / 64, 13 * 10000 / 48, false}));
  rig.out.clear();
  rig.screen->w = 0;
  for (int i = 0; i < 100; ++i) loop.cycle();
  EXPECT_EQ(rig.out.count<proto::Cursor>(), 0u);
}

// VN_NOH264 / VN_NODELTA / VN_NOSKIP: the loop must not hand over NV12 pictures that the
// JPEG path would throw away.
TEST(CaptureLoopVideo, H264NotAllowedMeansRgbPicturesEvenWhenTheViewerWantsVideo) {
  for (bool allowed : {true, false}) {
    LoopRig rig;
    auto path = hostside::PicturePath::create(rig.clock, allowed);
    rig.args.health = path.health;
    rig.args.video_wanted->store(true);
    rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
    CaptureLoop loop(rig.args);
    ASSERT_TRUE(loop.start());
    rig.clock->advance(std::chrono::hours(24 * 365));
    loop.cycle();
    auto p = rig.take_picture();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->nv12, allowed);
  }
}

TEST(CaptureLoopVideo, TheWidthCapOfTheFallbackShrinksVideoPictures) {
  LoopRig rig;
  rig.screen->w = 2560;
  rig.screen->h = 1440;
  rig.args.video_wanted->store(true);
  rig.health->width_cap = 1920;
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  loop.cycle();
  auto p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1920u);
  EXPECT_EQ(p->height, 1080u);
  // After a failure at 1920 the loop sends RGB for five seconds.
  rig.health->retry_at = rig.health->elapsed_ms() + 5000;
  loop.cycle();
  p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->nv12);
  EXPECT_EQ(p->width, 1920u) << "the plain cap";
}

TEST(CaptureLoopPictures, AFullChannelDropsTheNewerPicture) {
  LoopRig rig;
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  rig.screen->shade = 1;
  loop.cycle();
  rig.screen->shade = 2;
  loop.cycle();
  EXPECT_EQ(loop.frames_handed_off(), 1u);
  auto p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixels[0], 1);
}

}  // namespace

namespace {

// Only the rows the capture reports changed are converted again, and the macroblocks
// outside every change since the picture the encoder took last are marked unchanged,
// also across a picture the full channel refused.
TEST(CaptureLoopPictures, ChangedRowsAreConvertedAndUnchangedMacroblocksMarked) {
  LoopRig rig;  // 64x48: 4x3 macroblocks
  rig.args.video_wanted->store(true);
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  auto luma = [](const hostside::EncoderInput& p, uint32_t x, uint32_t y) { return p.pixels[size_t{y} * p.width + x]; };
  auto next = [&](uint8_t shade, std::vector<capture::DirtyRect> rects) {
    rig.screen->shade = shade;
    static_cast<ScriptCapturer*>(loop.capturer())->next_damage = std::move(rects);
    loop.cycle();
  };
  loop.cycle();
  auto first = rig.take_picture();
  ASSERT_TRUE(first && first->nv12);
  EXPECT_TRUE(first->unchanged.empty()) << "nothing to compare the first picture with";

  next(200, {{16, 16, 32, 32}});
  auto p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_NE(luma(*p, 20, 20), luma(*first, 20, 20)) << "the changed rows are new";
  EXPECT_EQ(luma(*p, 20, 40), luma(*first, 20, 40)) << "rows outside every change are kept";
  EXPECT_EQ(p->unchanged, (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1}));

  next(90, {{0, 0, 8, 8}});     // handed over, waits in the channel
  next(91, {{60, 40, 64, 48}});  // refused: the channel is full
  ASSERT_TRUE(rig.take_picture());
  next(92, {{40, 0, 41, 1}});
  p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->unchanged, (std::vector<uint8_t>{1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));

  static_cast<ScriptCapturer*>(loop.capturer())->next_damage = std::nullopt;  // extent unknown
  rig.screen->shade = 94;
  loop.cycle();
  p = rig.take_picture();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->unchanged.empty())
      << "after a change of unknown extent nothing is marked unchanged";
}

}  // namespace

namespace {

// A buffer the encoder gives back is brought up to date by what changed since the picture
// it held, also when it comes back two or three pictures late: every picture equals the
// screen with exactly the reported rectangles converted anew.
TEST(CaptureLoopPictures, GivenBackBuffersGetEveryRowChangedSinceTheirPicture) {
  LoopRig rig;  // 64x48
  rig.args.video_wanted->store(true);
  rig.setup = [](ScriptCapturer& c) { c.fallback = GrabOutcome::NewFrame; };
  CaptureLoop loop(rig.args);
  ASSERT_TRUE(loop.start());
  const uint32_t w = 64, h = 48;
  std::vector<uint8_t> expected;
  auto step = [&](uint8_t shade, std::vector<capture::DirtyRect> rects) {
    rig.screen->shade = shade;
    static_cast<ScriptCapturer*>(loop.capturer())->next_damage = rects;
    loop.cycle();
    const std::vector<uint8_t> screen(size_t{w} * h * 4, shade);
    for (const auto& r : rects)
      h264::pixels_to_nv12_rect(screen, true, w, h, uint32_t(r.left), uint32_t(r.top), uint32_t(r.right),
                                uint32_t(r.bottom), expected);
    auto p = rig.take_picture();
    EXPECT_TRUE(p && p->pixels == expected) << "shade " << int(shade);
    return p;
  };
  loop.cycle();
  auto first = rig.take_picture();
  ASSERT_TRUE(first && first->nv12 && first->generation != 0);
  expected = first->pixels;
  rig.args.pictures->give_back(std::move(first->pixels), first->generation);
  auto a = step(120, {{0, 2, 64, 5}});  // reuses the first buffer: an odd start row
  ASSERT_TRUE(a);
  auto b = step(130, {{0, 20, 10, 31}});  // a is still out: a buffer of its own
  ASSERT_TRUE(b);
  rig.args.pictures->give_back(std::move(a->pixels), a->generation);  // two pictures behind now
  auto c = step(140, {{50, 40, 64, 48}});
  ASSERT_TRUE(c);
  rig.args.pictures->give_back(std::move(b->pixels), b->generation);
  rig.args.pictures->give_back(std::move(c->pixels), c->generation);  // the newer one is kept
  auto d = step(150, {{0, 0, 64, 1}, {3, 7, 9, 12}});  // an odd column span
  ASSERT_TRUE(d);
  auto e = step(160, {{20, 2, 30, 4}});
  ASSERT_TRUE(e);
  auto f = step(170, {{33, 2, 35, 3}});
  ASSERT_TRUE(f);
  rig.args.pictures->give_back(std::move(d->pixels), d->generation);  // three pictures behind
  auto g = step(180, {{41, 2, 44, 3}});
  ASSERT_TRUE(g);
  // Whole changes (a scrolled page) and small ones after them, with buffers given back.
  rig.args.pictures->give_back(std::move(e->pixels), e->generation);
  auto i = step(190, {{0, 0, 64, 40}, {0, 40, 64, 48}});
  ASSERT_TRUE(i);
  rig.args.pictures->give_back(std::move(g->pixels), g->generation);
  auto j = step(200, {{0, 0, 64, 48}});
  ASSERT_TRUE(j);
  // A page scrolled beneath the red frame: nothing is reported under its strips.
  rig.args.pictures->give_back(std::move(j->pixels), j->generation);
  j = step(200, {{1, 1, 63, 40}, {1, 40, 63, 47}});
  ASSERT_TRUE(j);
  rig.args.pictures->give_back(std::move(i->pixels), i->generation);
  // The same shade: whatever the loop now converts anew must equal the screen, and nothing
  // of an older buffer's content may show (the fake screen is one shade throughout).
  auto k = step(200, {{5, 5, 9, 9}});
  ASSERT_TRUE(k);
  auto k2 = step(205, {{5, 5, 9, 9}});  // from here small changes only
  ASSERT_TRUE(k2);
  rig.args.pictures->give_back(std::move(k->pixels), k->generation);
  ASSERT_TRUE(k);
  rig.args.pictures->give_back(std::move(j->pixels), j->generation);
  rig.args.pictures->give_back(std::move(k2->pixels), k2->generation);
  EXPECT_TRUE(step(220, {{60, 44, 64, 48}}));
}

}  // namespace

namespace {

hostside::EncoderInput change_of(size_t changed, size_t of = 120 * 68) {
  hostside::EncoderInput in;
  in.nv12 = true;
  in.width = 1920;
  in.height = 1080;
  in.unchanged.assign(of, 1);
  std::fill_n(in.unchanged.begin(), changed, 0);
  in.pixels = {uint8_t(changed)};
  return in;
}

// A small change is encoded on the capture loop's thread while the encoder waits; while the
// encoder works on a picture, or for anything the hook declines, the picture takes the slot.
TEST(PictureChannelInline, TheSenderEncodesWhatTheHookTakesOnlyWhileTheReceiverIsIdle) {
  hostside::PictureChannel ch;
  std::vector<int> inline_encoded;
  const auto sender = std::this_thread::get_id();
  ch.set_inline([&](hostside::EncoderInput& in) {
    EXPECT_EQ(std::this_thread::get_id(), sender);
    if (!hostside::small_change(in)) return false;
    inline_encoded.push_back(in.pixels[0]);
    return true;
  });
  EXPECT_TRUE(ch.try_send(change_of(3)));
  EXPECT_EQ(inline_encoded, std::vector<int>{3});
  hostside::PictureChannel::Wait why{};
  EXPECT_FALSE(ch.recv(0ms, &why));
  EXPECT_EQ(why, hostside::PictureChannel::Wait::Timeout);

  // Declined: a large change waits in the slot, whole.
  EXPECT_TRUE(ch.try_send(change_of(200)));
  auto big = ch.recv(0ms, &why);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->pixels[0], 200);
  // The receiver is still at work on it: even a small change goes through the slot, so
  // that it cannot overtake.
  EXPECT_TRUE(ch.try_send(change_of(4)));
  EXPECT_FALSE(ch.try_send(change_of(5))) << "the slot holds one";
  ch.encoded();
  auto small = ch.recv(0ms);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixels[0], 4);
  EXPECT_EQ(inline_encoded, std::vector<int>{3});
  ch.encoded();
  EXPECT_TRUE(ch.try_send(change_of(6)));
  EXPECT_EQ(inline_encoded, (std::vector<int>{3, 6}));

  ch.close_receiver();
  EXPECT_FALSE(ch.try_send(change_of(7)));
  EXPECT_EQ(inline_encoded, (std::vector<int>{3, 6}));
}

TEST(PictureChannelInline, SmallIsAtMostOneMacroblockIn64OfAMarkedNv12Picture) {
  struct Case {
    size_t changed;
    bool nv12, marked, small;
  } cases[] = {
      {0, true, true, true},    {127, true, true, true}, {128, true, true, false},
      {1, false, true, false},  {1, true, false, false},
  };
  for (const auto& c : cases) {
    auto in = change_of(c.changed);
    in.nv12 = c.nv12;
    if (!c.marked) in.unchanged.clear();
    EXPECT_EQ(hostside::small_change(in), c.small) << c.changed << " nv12 " << c.nv12 << " marked " << c.marked;
  }
}

}  // namespace
