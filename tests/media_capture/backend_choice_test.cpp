/*
 * Tests how a capture backend is picked, what the self test reports and how monitors are ordered,
 * all without a screen. The backend tests replace each opener with one that notes its call and
 * returns a scripted capturer or a failure, then compare the result, the attempts and the log
 * lines. The self test runs on a manual clock that the fake capturer advances, so its times are
 * exact. The monitor tests pass plain lists to the sorting functions.
 */
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "fake_capturer.hpp"
#include "media/capture/backend.hpp"
#include "media/capture/dxgi_capturer.hpp"
#include "media/capture/monitors.hpp"

namespace capture {
namespace {

using testing::FakeCapturer;
using testing::FakeStats;

// One case's settings together with what happened under them. The callbacks made by make() hold
// this object's address, so it must stay in place for as long as the chain is used.
struct Chain {
  std::vector<std::string> calls;
  std::vector<std::string> log;
  bool remote = false;
  bool dxgi_ok = true;
  std::optional<ScreenshotFailure> shot_fails;
  bool gdi_ok = true;
  std::shared_ptr<FakeStats> stats = std::make_shared<FakeStats>();

  BackendChain make() {
    BackendChain c;
    c.remote_session = [this] { return remote; };
    c.open_dxgi = [this](unsigned m) -> Result<std::unique_ptr<Capturer>> {
      // Noted before the outcome is decided, so failed attempts show up in calls as well.
      calls.push_back("dxgi " + std::to_string(m));
      if (!dxgi_ok) return base::fail("DuplicateOutput: denied");
      return std::make_unique<FakeCapturer>("dxgi", stats);
    };
    c.open_screenshot = [this](unsigned m) -> ScreenshotOpen {
      calls.push_back("screenshot " + std::to_string(m));
      // A screenshot failure is a kind, not a text: NoFrames gets a log line of its own, while
      // NotAvailable passes on to GDI in silence.
      if (shot_fails) return std::unexpected(*shot_fails);
      return std::make_unique<FakeCapturer>("screenshot", stats);
    };
    c.open_gdi = [this](unsigned m) -> Result<std::unique_ptr<Capturer>> {
      calls.push_back("gdi " + std::to_string(m));
      if (!gdi_ok) return base::fail("could not get a screen DC");
      return std::make_unique<FakeCapturer>("gdi", stats);
    };
    c.log = [this](std::string_view s) { log.emplace_back(s); };
    return c;
  }
};

TEST(BackendChoice, WalksTheChainAndLogsEachFailure) {
  struct Case {
    const char* label;
    bool use_dxgi, remote, dxgi_ok;
    std::optional<ScreenshotFailure> shot;
    bool gdi_ok;
    const char* chosen;  // nullptr: none
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  // Calls and log are compared whole and in order, so an extra attempt or a stray line fails a
  // case too. A remote session wins over a wish for duplication: dxgi isn't even tried, though it
  // would have worked.
  const Case cases[] = {
      {"duplication works", true, false, true, {}, true, "dxgi", {"dxgi 1"}, {}},
      {"duplication not wanted", false, false, true, {}, true, "screenshot", {"screenshot 1"}, {}},
      {"remote session skips duplication", true, true, true, {}, true, "screenshot", {"screenshot 1"},
       {"remote desktop session - skipping DXGI, using the screenshot/GDI path"}},
      {"duplication fails", true, false, false, {}, true, "screenshot", {"dxgi 1", "screenshot 1"},
       {"dxgi unavailable: DuplicateOutput: denied"}},
      {"no screenshot monitors: silent", true, false, false, ScreenshotFailure::NotAvailable, true, "gdi",
       {"dxgi 1", "screenshot 1", "gdi 1"}, {"dxgi unavailable: DuplicateOutput: denied"}},
      {"screenshot without frames", false, false, true, ScreenshotFailure::NoFrames, true, "gdi",
       {"screenshot 1", "gdi 1"}, {"screenshot backend delivers no frames - trying the GDI path"}},
      {"nothing works", false, false, true, ScreenshotFailure::NotAvailable, false, nullptr,
       {"screenshot 1", "gdi 1"}, {"gdi unavailable: could not get a screen DC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so that calls and log start empty.
    Chain ch;
    ch.remote = c.remote;
    ch.dxgi_ok = c.dxgi_ok;
    ch.shot_fails = c.shot;
    ch.gdi_ok = c.gdi_ok;
    // Monitor 1 rather than 0, so the recorded calls show that the number reaches each opener.
    auto cap = open_backend_with(ch.make(), c.use_dxgi, 1);
    if (c.chosen) {
      ASSERT_TRUE(cap);
      EXPECT_EQ(cap->name(), c.chosen);
    } else {
      EXPECT_FALSE(cap);
    }
    EXPECT_EQ(ch.calls, c.calls);
    EXPECT_EQ(ch.log, c.log);
  }
}

TEST(SelfTest, ReportsFramesUnchangedGrabsAndTimePerFrame) {
  base::ManualClock clock;
  auto stats = std::make_shared<FakeStats>();
  auto open = [&] {
    auto f = std::make_unique<FakeCapturer>("gdi", stats, 640, 480);
    // Every fourth grab is unchanged (i = 3, 7, 11, 15, 19), which makes 15 new frames and 5
    // unchanged.
    for (int i = 0; i < 20; ++i)
      f->script.push_back({i % 4 == 3 ? GrabOutcome::Unchanged : GrabOutcome::NewFrame, std::nullopt});
    f->on_grab = [&clock] { clock.advance(std::chrono::milliseconds(10)); };
    return std::unique_ptr<Capturer>(std::move(f));
  };
  // Twenty grabs of 10 ms make 0.20 s. The time per real frame is 150 / 15 = 10.00 ms: the 50 ms
  // spent on unchanged grabs is left out, otherwise it would read 13.33.
  EXPECT_EQ(self_test_with(open, clock),
            "backend gdi 640x480\n15 Frames, 5 unveraendert in 0.20s | 10.00 ms pro echtem Frame\n");
  EXPECT_EQ(stats->alive, 0);  // dropped after the report
}

// Without a backend the report is a single line. When the first grab is lost, the totals still
// follow, and the time per frame is 0.00 although there are no frames to divide by.
TEST(SelfTest, NoBackendAndImmediateLoss) {
  base::ManualClock clock;
  EXPECT_EQ(self_test_with([] { return std::unique_ptr<Capturer>(); }, clock), "kein Capture-Backend verfuegbar\n");
  auto stats = std::make_shared<FakeStats>();
  auto lost = [&] {
    auto f = std::make_unique<FakeCapturer>("dxgi", stats, 1920, 1080);
    f->script.push_back({GrabOutcome::Lost, std::nullopt});
    return std::unique_ptr<Capturer>(std::move(f));
  };
  EXPECT_EQ(self_test_with(lost, clock),
            "backend dxgi 1920x1080\ncapture lost\n0 Frames, 0 unveraendert in 0.00s | 0.00 ms pro echtem Frame\n");
}

TEST(MonitorOrder, DuplicationPutsThePrimaryFirst) {
  // The primary on the right; the root's origin is the left monitor's corner.
  std::vector<DxgiOutput> outs = {
      {"top", 0, -900, 1600, 0, false}, {"main", 1920, 0, 4480, 1440, true}, {"left", 0, 0, 1920, 1080, false}};
  // "main" moves up by its primary flag alone, as its x of 1920 would put it last. "top" and
  // "left" share x 0, so the smaller y, -900, comes first.
  order_outputs(outs);
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].name, "main");
  EXPECT_EQ(outs[1].name, "top");
  EXPECT_EQ(outs[2].name, "left");
}

TEST(MonitorOrder, ScreenshotListPutsThePrimaryFirstAndNamesByEnumeration) {
  using platform::x11::Monitor;
  std::vector<Monitor> mons = {
      {"DP-1", 0, 0, 1920, 1080, false},
      {"", 1920, 0, 1280, 1024, false},  // no name: named by its enumeration position
      {"HDMI-1", 3200, 0, 1920, 1080, true},
      {"DP-2", 0, 0, 800, 600, false},  // same key as DP-1: keeps enumeration order
  };
  auto list = screenshot_monitors(mons);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "HDMI-1");
  EXPECT_TRUE(list[0].primary);
  EXPECT_EQ(list[1].name, "DP-1");
  EXPECT_EQ(list[2].name, "DP-2");
  // Named 2 for its second place in the enumeration, although it is last in the sorted list. The
  // entry holds the size before the position, the other way round from Monitor.
  EXPECT_EQ(list[3], (MonitorEntry{"Bildschirm 2", 1280, 1024, 1920, 0, false}));
  // The order is given as positions in the enumeration: 2 is the primary, 0 and 3 tie at the
  // origin and keep their order despite different sizes, and 1 lies further right.
  EXPECT_EQ(sorted_order(mons), (std::vector<size_t>{2, 0, 3, 1}));
}

}  // namespace
}  // namespace capture
