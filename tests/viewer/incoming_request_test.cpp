/*
 * Checks the countdown of an incoming request and the window in which it is answered, drawn in a
 * headless UI. The request goes in through the shared host state and the answer comes out of it,
 * tagged with the request's number. Time is passed in as an offset from the moment of asking, so
 * no test has to wait.
 */
#include "viewer/incoming_request.hpp"

#include <gtest/gtest.h>

#include "tests/support/imgui_headless.hpp"
#include "ui/confirmui_request.hpp"

namespace {

using namespace std::chrono_literals;
using app_session::request_seconds_left;

// Whole elapsed seconds are taken from 30, so 999 ms still shows 30 and 1 s shows 29. The result
// is held within 0 to 30: five minutes give 0 instead of wrapping the unsigned value.
TEST(IncomingRequest, SecondsLeft) {
  auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(request_seconds_left(t, t), 30u);
  EXPECT_EQ(request_seconds_left(t, t + 999ms), 30u);
  EXPECT_EQ(request_seconds_left(t, t + 1s), 29u);
  EXPECT_EQ(request_seconds_left(t, t + 29s), 1u);
  EXPECT_EQ(request_seconds_left(t, t + 30s), 0u);
  EXPECT_EQ(request_seconds_left(t, t + 5min), 0u);
  EXPECT_EQ(request_seconds_left(t, t - 1s), 30u) << "a clock that went back";
}

struct RequestWindow : ::testing::Test {
  testsupport::HeadlessUi ui{1024, 768};  // room for the window, so its buttons can be hovered
  std::shared_ptr<app_core::HostState> shared = app_core::make_host_state({});
  std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now();
  bool drawn = false;

  void ask(uint64_t number, bool dialog_showing = false) {
    app_core::IncomingRequest r;
    r.number = number;
    r.code = "4821";
    r.name = "Anna Schmidt";
    r.asked_at = asked;
    r.dialog_showing = dialog_showing;
    shared->incoming_request.set(r);
  }
  void draw(std::chrono::milliseconds after) {
    ui.raw_frame([&] { drawn = app_session::show_incoming_request(*shared, asked + after); });
  }
  // The first frame is needed for the button's place; hover, press and release then each get a
  // frame of their own, because the UI sees a click only as a change between frames. All four
  // frames use the same time.
  void click_allow(std::chrono::milliseconds after) {
    draw(after);
    auto b = confirmui::last_layout().allow;
    float x = (b.x0 + b.x1) / 2, y = (b.y0 + b.y1) / 2;
    ui.mouse(x, y, false);
    draw(after);
    ui.mouse(x, y, true);
    draw(after);
    ui.mouse(x, y, false);
    draw(after);
  }
};

TEST_F(RequestWindow, NothingToShowOrTheDialogShowsIt) {
  draw(0ms);
  EXPECT_FALSE(drawn);
  ask(1, true);
  draw(0ms);
  EXPECT_FALSE(drawn) << "the dialog process shows this request";
  EXPECT_EQ(shared->request_answer.get().answer, 0);
}

TEST_F(RequestWindow, AClickAnswersTheRequestItDrewOnceArmed) {
  ask(7);
  click_allow(300ms);
  EXPECT_TRUE(drawn);
  EXPECT_FALSE(confirmui::last_layout().allow_enabled);
  EXPECT_EQ(shared->request_answer.get().answer, 0) << "not armed before 800 ms";

  click_allow(900ms);
  auto a = shared->request_answer.get();
  EXPECT_EQ(a.answer, 1);
  EXPECT_EQ(a.number, 7u) << "the answer names the request it was given to";
}

}  // namespace
