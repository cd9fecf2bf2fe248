/*
 * Tests the request and cancelled screens of the prompt, partly through pure helpers checked
 * against tables and partly by drawing frames in a headless UI. The draw calls return the outcome
 * of the frame just drawn, and last_layout() reports where the buttons were, which is where the
 * simulated mouse then goes. A frame must therefore be drawn before its layout is read.
 */
#include "ui/confirmui_cancelled.hpp"
#include "ui/confirmui_request.hpp"

#include <gtest/gtest.h>

#include "tests/support/imgui_headless.hpp"

namespace {

using confirmui::Decision;
using confirmui::RequestPanel;
using confirmui::ViewerIdentity;

ViewerIdentity who(std::string name, std::string email = "", bool verified = false) {
  ViewerIdentity id;
  id.name = std::move(name);
  id.email = std::move(email);
  id.verified = verified;
  return id;
}

TEST(RequestPanel, Initials) {
  // Takes the first letter or digit of at most two words, in upper case, umlauts included. Extra
  // spaces and brackets are skipped, the email stands in for an empty name, and "?" is left when
  // nothing usable remains.
  const std::pair<ViewerIdentity, const char*> cases[] = {
      {who("  anna   maria  schmidt "), "AM"},
      {who("-"), "?"},
      {who("", "7zwerge@example.org"), "7"},
      {who(""), "?"},
      {who("jörg"), "J"},
      {who("(x) über"), "XÜ"},
  };
  for (auto& [id, want] : cases) EXPECT_EQ(confirmui::initials(id), want) << id.name;
}

TEST(RequestPanel, CountdownBarAndLine) {
  struct Case {
    uint64_t s;
    float fill;
    bool orange;
  };
  // The fill is the seconds left divided by 30 and capped at 1, so 45 and 30 both give a full bar
  // and 15 gives half. The warning colour starts at 10 s; 11 s is still normal.
  for (auto c : {Case{45, 1.0f, false}, Case{30, 1.0f, false}, Case{15, 0.5f, false}, Case{11, 11 / 30.f, false},
                 Case{10, 1 / 3.f, true}, Case{0, 0.0f, true}}) {
    EXPECT_FLOAT_EQ(confirmui::countdown_fill(c.s), c.fill) << c.s;
    EXPECT_EQ(confirmui::countdown_warning(c.s), c.orange) << c.s;
  }
  EXPECT_EQ(confirmui::countdown_line(0, false), "Automatisch abgelehnt in 0 s");
  EXPECT_EQ(confirmui::countdown_line(7, true), "Wird automatisch erlaubt in 7 s");
}

TEST(RequestPanel, Badges) {
  // Verification decides first. Without it, a given email gets the longer text, and with neither
  // name nor email only the short one remains.
  EXPECT_EQ(confirmui::badge_for(who("a", "", true)).text, "bestätigt durch BRENVIK-Anmeldung");
  EXPECT_EQ(confirmui::badge_for(who("", "e@x")).text, "nicht bestätigt – Name selbst eingegeben");
  EXPECT_EQ(confirmui::badge_for(who("")).text, "nicht bestätigt");
  EXPECT_EQ(confirmui::badge_for(who("")).colour, confirmui::kWarning);
}

struct Frames : ::testing::Test {
  testsupport::HeadlessUi ui;
  RequestPanel panel;
  Decision last = Decision::None;
  void SetUp() override {
    panel.code = "4821";
    panel.seconds_left = 20;
    panel.identity = who("Anna Schmidt", "anna@example.org", true);
    panel.auto_allow = false;
  }
  // Keeps the frame's decision in last. The returned number serves to compare two frames: equal
  // when a setting draws nothing extra, greater when it adds something.
  int draw() {
    return ui.frame([&] { last = confirmui::draw_request(panel); });
  }
  // Presses and releases the mouse over the centre of a box; the decision of the release frame.
  Decision click(const confirmui::Box& b, bool escape_on_release = false) {
    // The mouse first moves there unpressed, then presses and releases, with one frame for each
    // step, as the UI has to see every change.
    float x = (b.x0 + b.x1) / 2, y = (b.y0 + b.y1) / 2;
    ui.mouse(x, y, false);
    draw();
    ui.mouse(x, y, true);
    draw();
    ui.mouse(x, y, false);
    // Escape goes down in the frame of the release, so both inputs compete for the same decision.
    if (escape_on_release) ui.io().KeysDown[testsupport::HeadlessUi::kEscape] = true;
    draw();
    return last;
  }
};

TEST_F(Frames, AllowOnlyWhenEnabledAndEscapeWins) {
  draw();
  auto allow = confirmui::last_layout().allow;
  EXPECT_GE(allow.x1 - allow.x0, 180);
  EXPECT_GE(allow.y1 - allow.y0, 38);
  EXPECT_FALSE(confirmui::last_layout().allow_enabled);
  // The same click that allows further down does nothing while the buttons are disabled.
  EXPECT_EQ(click(allow), Decision::None);
  panel.buttons_enabled = true;
  EXPECT_EQ(click(allow), Decision::Allow);
  // When both arrive in one frame, declining wins over allowing.
  EXPECT_EQ(click(allow, true), Decision::Decline);
  EXPECT_EQ(click(confirmui::last_layout().decline), Decision::Decline);
  // Escape alone declines.
  ui.io().KeysDown[testsupport::HeadlessUi::kEscape] = true;
  draw();
  EXPECT_EQ(last, Decision::Decline);
}

TEST_F(Frames, BarColourAndFriendHint) {
  panel.seconds_left = 10;
  draw();
  EXPECT_EQ(confirmui::last_layout().bar_colour, confirmui::kWarning);
  // 10 of 30 seconds, a third of the bar, at the first value that shows the warning colour.
  EXPECT_FLOAT_EQ(confirmui::last_layout().bar_fill, 1 / 3.f);
  // A verified requester never gets the friend hint; an unverified one does.
  int plain = draw();
  panel.friend_hint = true;
  EXPECT_EQ(draw(), plain);
  panel.identity.verified = false;
  panel.friend_hint = false;
  int unverified = draw();
  panel.friend_hint = true;
  EXPECT_GT(draw(), unverified);
  EXPECT_EQ(confirmui::last_layout().initials, "AS");
}

TEST(CancelledScreen, CountsDownAndCloses) {
  // Counts down from 4 s in started seconds: after 999 ms it still shows 4, after 3500 ms the last
  // half second shows 1. Past 4000 ms it stays at 0 instead of wrapping around.
  EXPECT_EQ(confirmui::closes_in(0), 4u);
  EXPECT_EQ(confirmui::closes_in(999), 4u);
  EXPECT_EQ(confirmui::closes_in(3500), 1u);
  EXPECT_EQ(confirmui::closes_in(4000), 0u);
  EXPECT_EQ(confirmui::closes_in(9000), 0u);
  testsupport::HeadlessUi ui;
  bool closed = false;
  auto id = who("Anna");
  // Only 100 ms have passed, far from the automatic close, so this frame must leave the screen
  // open.
  ui.frame([&] { closed = confirmui::draw_cancelled(id, "12:05", 100); });
  EXPECT_FALSE(closed);
  ui.io().KeysDown[testsupport::HeadlessUi::kEnter] = true;
  ui.frame([&] { closed = confirmui::draw_cancelled(id, "12:05", 100); });
  EXPECT_TRUE(closed);
  auto b = confirmui::last_layout().close;
  EXPECT_GE(b.x1 - b.x0, 200);
  // Each frame overwrites closed, so the check after the loop sees the result of the release
  // frame.
  for (bool down : {false, true, false}) {
    ui.mouse((b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2, down);
    ui.frame([&] { closed = confirmui::draw_cancelled(id, "12:05", 100); });
  }
  EXPECT_TRUE(closed);
}

}  // namespace
