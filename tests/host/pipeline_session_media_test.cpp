// The session start's entry to the picture side, with a scripted screen.
#include <gtest/gtest.h>

#include <thread>

#include "app/host_state.hpp"
#include "host/session_media.hpp"
#include "pipeline_fakes.hpp"

namespace {

using namespace pipetest;

// The callbacks capture `this` and the media threads use them, so the rig must outlive the
// threads. Each test declares it before `media`, which makes it the later one to be destroyed.
struct MediaRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  std::shared_ptr<app_core::HostState> hs = app_core::make_host_state({});
  Outbox out;
  hostside::Flag ended = flag();
  bool open_fails = false;

  hostside::SessionMediaArgs args() {
    hostside::SessionMediaArgs a;
    a.send = out.sink();
    a.ended = ended;
    a.host_state = hs;
    a.clock = clock;
    hostside::CaptureWorld w;
    w.open = [this](bool, unsigned) -> hostside::CapturerPtr {
      if (open_fails) return nullptr;
      auto c = std::make_unique<ScriptCapturer>("dxgi", screen, clock);
      // Keeps pictures coming without a script, since the number of grabs the threads make is not
      // fixed.
      c->fallback = GrabOutcome::NewFrame;
      return c;
    };
    w.monitors = [] { return std::vector<proto::MonitorInfo>{{"A", 64, 48, true}}; };
    w.log = [](std::string_view) {};
    a.world = w;
    a.switches = hostside::EncoderSwitches{};
    a.loop_settings = hostside::LoopSettings{};
    return a;
  }
  // Waits in real time, at most 250 * 20 ms = 5 s, because the media threads run on their own
  // while the manual clock stands still.
  bool wait_frame() {
    for (int i = 0; i < 250; ++i) {
      if (out.count<proto::Frame>() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST(MediaThreads, StreamsPicturesAndStopsOnRequest) {
  MediaRig rig;
  auto media = hostside::start_session_media(rig.args());
  ASSERT_TRUE(media.running());
  ASSERT_TRUE(rig.wait_frame());
  EXPECT_EQ(rig.out.all<proto::ScreenInfo>(), (std::vector<proto::ScreenInfo>{{64, 48}}));
  EXPECT_EQ(media.capture_rect()->get(), (hostside::ScreenRect{0, 0, 64, 48}));
  EXPECT_EQ(rig.hs->status.get(), "Aufnahme: dxgi 64x48 (Bildschirm 1/1)");
  // After `stop` returns, the session is marked as ended and the threads no longer run, so both
  // can be checked without waiting.
  media.stop();
  EXPECT_TRUE(rig.ended->load());
  EXPECT_FALSE(media.running());
}

TEST(MediaThreads, WithoutAScreenThePictureSideEndsTheSession) {
  MediaRig rig;
  rig.open_fails = true;
  auto media = hostside::start_session_media(rig.args());
  // No stop request is made: `join` returns only because the failed open ends the picture side by
  // itself.
  media.join();
  EXPECT_TRUE(rig.ended->load());
  EXPECT_EQ(rig.hs->status.get(), "Kein Bildschirm gefunden");
}

TEST(MediaThreads, AClosedSessionChannelEndsIt) {
  MediaRig rig;
  auto media = hostside::start_session_media(rig.args());
  ASSERT_TRUE(rig.wait_frame());
  {
    // The media threads may be writing to the outbox at this moment, so the flag is changed under
    // its mutex.
    std::lock_guard lk(rig.out.mu);
    rig.out.closed = true;
  }
  rig.screen->shade = 99;  // a new picture has to be sent, and cannot be
  media.join();
  EXPECT_TRUE(rig.ended->load());
}

}  // namespace
