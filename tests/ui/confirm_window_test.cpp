/*
 * Runs the confirmation prompt headless on a manual clock. make() fills the values and builds the
 * app, frame_at() moves the clock to a time since the start and runs one update, and the tests
 * then ask whether the window wants to close and what it answered. make() must come first, and the
 * times in a test must rise, since the clock is only moved forward. The last test needs no window
 * and checks the plain message text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "tests/support/env.hpp"
#include "tests/support/imgui_headless.hpp"
#include "ui/confirmui_request.hpp"
#include "ui/confirmui_prompt.hpp"

namespace {

using namespace std::chrono_literals;

struct Window : ::testing::Test {
  testsupport::EnvGuard env{"VN_PROMPT_SHOT", "VN_PROMPT_SHOT_CANCELLED"};
  testsupport::HeadlessUi ui;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  confirmsite::PromptValues v;
  int cancel_checks = 0;
  bool cancelled = false;
  std::unique_ptr<confirmui::PromptApp> app;
  void make(std::chrono::seconds countdown, bool auto_allow = false) {
    v.clock = clock;
    v.start = clock->now();
    v.deadline = v.start + countdown;
    v.auto_allow = auto_allow;
    v.view.code = "4821";
    v.view.identity.name = "Anna";
    v.cancel_check = [this] {
      ++cancel_checks;
      return cancelled;
    };
    app = std::make_unique<confirmui::PromptApp>(ui.ctx, v);
  }
  void frame_at(std::chrono::milliseconds t) {
    auto now = clock->now() - v.start;
    // A time already reached leaves the clock alone and just runs another frame, which lets a
    // click take three frames at the same moment.
    if (t > now) clock->advance(t - now);
    ui.raw_frame([&] { app->update(ui.ctx); });
  }
  void click_allow_at(std::chrono::milliseconds t) {
    // The position comes from the last layout drawn, so a frame must have run before the click.
    auto b = confirmui::last_layout().allow;
    float x = (b.x0 + b.x1) / 2, y = (b.y0 + b.y1) / 2;
    for (bool down : {false, true, false}) {
      ui.mouse(x, y, down);
      frame_at(t);
    }
  }
};

TEST_F(Window, AutomaticDecisionTwoSecondsAfterTheCountdown) {
  make(3s);
  frame_at(0ms);
  EXPECT_TRUE(v.alive->load());
  // The countdown of 3 s plus 2 s of grace ends at 5 s, so the window is still open at 4.9 s.
  // Without auto_allow the answer is then no.
  frame_at(4900ms);
  EXPECT_FALSE(app->wants_close());
  frame_at(5000ms);
  EXPECT_TRUE(app->wants_close());
  EXPECT_EQ(v.answer->get(), false);
}

TEST_F(Window, AllowWorksOnlyFrom800Milliseconds) {
  // The automatic yes would come only after 30 s, so the answer at 900 ms must stem from the
  // click.
  make(30s, true);
  frame_at(0ms);
  click_allow_at(500ms);
  EXPECT_FALSE(app->wants_close());
  click_allow_at(900ms);
  EXPECT_TRUE(app->wants_close());
  EXPECT_EQ(v.answer->get(), true);
}

TEST_F(Window, CancelMarkerIsCheckedEveryQuarterSecondAndClosesAfterFour) {
  make(30s);
  frame_at(0ms);
  frame_at(100ms);
  // The first frame checks at once; 100 ms later the next check isn't due yet.
  EXPECT_EQ(cancel_checks, 1);
  frame_at(260ms);
  EXPECT_EQ(cancel_checks, 2);
  cancelled = true;
  // 260 ms after the last check, so the marker is seen here and the four seconds start at 520 ms:
  // at 4400 ms only 3.88 s have passed, at 4520 ms exactly 4 s.
  frame_at(520ms);
  EXPECT_TRUE(app->cancelled());
  EXPECT_TRUE(std::regex_match(app->time_text(), std::regex("[0-2][0-9]:[0-5][0-9]")));
  frame_at(4400ms);
  EXPECT_FALSE(app->wants_close());
  frame_at(4520ms);
  EXPECT_TRUE(app->wants_close());
  EXPECT_EQ(v.answer->get(), false);
}

TEST_F(Window, ShotSwitches) {
  setenv("VN_PROMPT_SHOT_CANCELLED", "", 1);
  make(30s);
  frame_at(0ms);
  EXPECT_TRUE(app->cancelled());
  // Drops what the first run left in the values. The variable must be gone before the second
  // make(), or this run could show the cancelled screen too.
  v = {};
  unsetenv("VN_PROMPT_SHOT_CANCELLED");
  // Zero seconds means that the very first frame declines.
  v.decline_after = 0;
  make(30s);
  frame_at(0ms);
  EXPECT_TRUE(app->wants_close());
  EXPECT_EQ(v.answer->get(), false);
}

TEST_F(Window, RaisedAboutOncePerSecond) {
  make(30s);
  // Pairs of time in ms and raises so far. The first raise comes at 0, the second between 300 and
  // 400, and later ones follow a second apart, by 1400 and 2400.
  const std::pair<int, uint32_t> steps[] = {{0, 1}, {300, 1}, {400, 2}, {1300, 2}, {1400, 3}, {2400, 4}, {2500, 4}};
  for (auto [ms, n] : steps) {
    frame_at(std::chrono::milliseconds(ms));
    EXPECT_EQ(app->raise_count(), n) << ms;
  }
}

TEST(MessageBox, TextLines) {
  confirmsite::PromptView view;
  view.identity.name = "Anna";
  view.code = "4821";
  EXPECT_EQ(confirmui::message_box_text(view),
            "Verbindungsanfrage\n\nAnna – nicht bestätigt\nnicht bestätigt – Name selbst eingegeben\n\n"
            "Sitzungscode: 4821\nVergleiche den Code mit dem Code beim Techniker.\n\nVerbindung erlauben?");
}

}  // namespace
