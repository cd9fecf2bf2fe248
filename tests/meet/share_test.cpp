// Starting and stopping a share on the running meeting.
#include <gtest/gtest.h>

#include <thread>

#include "app/i18n.hpp"
#include "host/hostbar_chip.hpp"
#include "media/codec/meet_video.hpp"
#include "meet/media/share.hpp"
#include "meet_rig.hpp"
#include "security/meet_ticket.hpp"

namespace {

using meetrig::json;
using meetrig::Rig;
using namespace meetschirm;
using namespace std::chrono_literals;

// Switches a share on and off through start_share on a test rig, then checks the runtime's fields,
// the messages sent to the meeting, the log and the manual clock. A start needs both a capturer
// and an encoder. A stop parks the old capture in share_stopping, where the next start finds it
// and waits for its thread. sent() hands over the messages gathered so far and empties the list,
// so a check sees what came since the previous call.
TEST(ShareStart, MessagesFrameAndChipInOrder) {
  Rig r;
  r.rect = Rect{100, 50, 1280, 720};
  start_share(r.rt, true, SourceKind::Monitor, 0);
  ASSERT_TRUE(r.rt.sharing) << r.rt.share_status;
  EXPECT_EQ(r.rt.share_status, "Teile Test (64x32 -> 64x32, fake)");
  EXPECT_EQ(r.sent(), (std::vector<json>{
                          json{{"t", "publish"}, {"mid", "2"}, {"screen", true}},
                          json{{"t", "screen"}, {"on", true}},
                          json{{"t", "region-on"}, {"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}},
                      }));
  EXPECT_EQ(r.frames_spawned, 1);
  EXPECT_TRUE(r.rt.share_frame_shown);
  // The frame takes the source's own rectangle, while region-on above names the shared area as
  // fractions of the picture from 0 to 1.
  EXPECT_EQ(r.rt.share_frame_rect, (std::array<int32_t, 4>{100, 50, 1280, 720}));
  EXPECT_EQ(r.chips_started, 1);
  ASSERT_TRUE(r.rt.share_chip);
  EXPECT_EQ(r.rt.share_chip->state, hostbar::ShareChip::Area);
  EXPECT_EQ(r.rt.screen_bitrate, 1'500'000u);
  // The last keyframe is dated 60 s before the start, so a keyframe interval of up to 60 s counts
  // as already over when the first picture comes.
  EXPECT_EQ(r.rt.share_last_keyframe, r.rt.share_started_at - 60s);
  EXPECT_EQ(r.rt.share_encoder->width, 64u);
  // The frame is off by the user's choice, or the source has no usable rectangle: no frame, the chip has no area.
  Rig off;
  off.rt.show_share_frame = false;
  start_share(off.rt, true, SourceKind::Window, 7);
  EXPECT_EQ(off.frames_spawned, 0);
  // The chip's state follows the rectangle and not the frame, so it still reports an area with the
  // frame switched off.
  EXPECT_EQ(off.rt.share_chip->state, hostbar::ShareChip::Area);
  Rig nowhere;
  nowhere.rect.reset();
  start_share(nowhere.rt, true, SourceKind::Monitor, 5);
  EXPECT_TRUE(nowhere.rt.sharing);
  EXPECT_EQ(nowhere.frames_spawned, 0);
  EXPECT_EQ(nowhere.rt.share_chip->state, hostbar::ShareChip::NoArea);
}

TEST(ShareStart, FailuresLeaveSharingOffWithTheirTexts) {
  Rig r;
  r.capture_opens = false;
  EXPECT_EQ(share_refused_notice(r.rt, true, SourceKind::Window, 9),
            std::string("Kein Bildschirm: ") + std::string(i18n::tr_literal("dieses Fenster lässt sich nicht aufnehmen")));
  EXPECT_FALSE(r.rt.sharing);
  // A capturer that does not open must leave no publish or screen message behind, or the others
  // would expect a share that never began.
  EXPECT_TRUE(r.sent().empty());
  r.capture_opens = true;
  r.encoder_opens = false;
  start_share(r.rt, true, SourceKind::Monitor, 0);
  EXPECT_FALSE(r.rt.sharing);
  EXPECT_EQ(r.rt.share_status, "Kein Kodierer: kaputt");
  // The capturer did open this time, so this checks that it does not stay in the runtime once the
  // encoder has failed.
  EXPECT_FALSE(r.rt.share);
  EXPECT_EQ(share_refused_notice(r.rt, false, SourceKind::Monitor, 0), std::nullopt);
}

TEST(ShareStop, WithdrawsUnusedGrantsEmptiesRequestsAndAnnounces) {
  Rig r;
  const std::string t1 = meetticket::create_ticket("Anna"), t2 = meetticket::create_ticket("Ben");
  {
    // The lock ends with this block, before start_share changes the same list.
    std::lock_guard lk(r.rt.grants->mu);
    // Grants carry the ticket's digest while the store keeps the ticket itself, so the stop has to
    // match the two to delete t1 and keep t2.
    meetcontrol::set_grant(r.rt.grants->list, 2, meetticket::ticket_digest(t1), r.clock->now());
    meetcontrol::set_grant(r.rt.grants->list, 3, meetticket::ticket_digest(t2), r.clock->now());
    // set_grant appends, so index 1 is participant 3; participant 2's grant stays unused and is
    // the one withdrawn.
    r.rt.grants->list[1].live = true;
  }
  r.rt.control_requests = {{4, "Cem"}};
  r.rt.control_request_ids = {4};
  // Without a running share every step still runs.
  start_share(r.rt, false, SourceKind::Monitor, 0);
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "control-revoke"}, {"peer", 2}}, json{{"t", "screen"}, {"on", false}}}));
  ASSERT_EQ(r.rt.grants->list.size(), 1u);
  EXPECT_EQ(r.rt.grants->list[0].participant, 3u) << "the live grant stays";
  const auto left = meetticket::load_tickets();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].t, t2);
  EXPECT_TRUE(r.rt.control_requests.empty());
  EXPECT_TRUE(r.rt.control_request_ids.empty());

  start_share(r.rt, true, SourceKind::Monitor, 0);
  // Frame and chip are held here so that they can still be examined after the stop.
  auto frame = r.rt.share_frame_handle;
  auto chip = r.rt.share_chip;
  const auto gen = r.rt.share_preview_generation;
  // Empties the start's messages, so the last check sees the stop's alone.
  r.sent();
  start_share(r.rt, false, SourceKind::Monitor, 0);
  EXPECT_FALSE(r.rt.sharing);
  EXPECT_FALSE(r.rt.share);
  ASSERT_TRUE(r.rt.share_stopping);
  EXPECT_TRUE(r.rt.share_stopping->shared->stop);
  EXPECT_FALSE(r.rt.share_encoder);
  EXPECT_FALSE(frame->area) << "the red frame is told to close";
  EXPECT_TRUE(chip->closed);
  EXPECT_EQ(r.rt.share_preview_generation, gen + 1);
  EXPECT_TRUE(r.rt.share_status.empty());
  EXPECT_EQ(r.sent(), (std::vector<json>{json{{"t", "screen"}, {"on", false}}}));
}

TEST(ShareStart, WaitsUpTo500msForThePreviousThread) {
  for (bool ended : {true, false}) {
    Rig r;
    // No thread stands behind this state, so ended keeps the value set here: false is a thread
    // that never finishes and makes the start use up its whole wait.
    auto shared = std::make_shared<ShareShared>();
    shared->ended = ended;
    r.rt.share_stopping.emplace(SourceKind::Monitor, 0, "alt", shared, 2, 2);
    const auto t0 = r.clock->now();
    start_share(r.rt, true, SourceKind::Monitor, 0);
    EXPECT_TRUE(r.rt.sharing);
    EXPECT_FALSE(r.rt.share_stopping);
    // The wait runs on the manual clock, which is why exact times can be compared.
    EXPECT_EQ(r.clock->now() - t0, ended ? 0ms : 500ms);
    EXPECT_EQ(r.logs.count("meeting share: previous capture thread still running - starting anyway"), ended ? 0 : 1);
  }
  // A running share is replaced at once: no wait, no line.
  Rig r;
  start_share(r.rt, true, SourceKind::Monitor, 0);
  auto first = r.rt.share->shared;
  const auto t0 = r.clock->now();
  start_share(r.rt, true, SourceKind::Window, 3);
  EXPECT_EQ(r.clock->now(), t0);
  EXPECT_TRUE(first->stop) << "the replaced capture's thread stops";
  EXPECT_EQ(r.rt.share->kind, SourceKind::Window);
  EXPECT_EQ(r.logs.count("previous capture thread"), 0);
}

TEST(ShareStart, SharedWindowClosedMidShare) {
  Rig r;
  int opens = 0;
  r.hooks->capture.open = [&](SourceKind, uint64_t) -> Result<std::unique_ptr<capture::Capturer>> {
    if (++opens > 1) return base::fail("the window no longer exists");
    auto c = std::make_unique<sharetest::ScriptCapturer>(64, 32, r.clock);
    // One frame and then the loss, which makes the capture thread open the window again and run
    // into the failure above.
    c->script = {capture::GrabOutcome::NewFrame, capture::GrabOutcome::Lost};
    return c;
  };
  start_share(r.rt, true, SourceKind::Window, 42);
  ASSERT_TRUE(r.rt.sharing);
  auto shared = r.rt.share->shared;
  // The capture thread runs in real time, so this polls with real sleeps, 1000 times 5 ms, and
  // gives up after roughly 5 s.
  for (int i = 0; i < 1000 && !shared->ended; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(shared->ended);
  EXPECT_EQ(shared->get_status(), i18n::tr_literal("Das geteilte Fenster ist weg"));
  EXPECT_EQ(opens, 2) << "one re-open attempt";
  EXPECT_TRUE(r.rt.sharing) << "the share stays on until it is stopped";
  EXPECT_TRUE(shared->take_picture()) << "the picture before the loss";
}

}  // namespace
