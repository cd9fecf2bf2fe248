// The frame's window events turned into session messages.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <limits>

#include "viewer/session_input.hpp"

namespace {

using namespace app_session;

// Drives translate_input as a run of frames would. Each call of the object hands over the current
// `frame`, the events and the lasting `state`, with effects that append messages to `sent` and
// view commands to `views`. Because `state` and `pan` live on between calls, a press in one call
// can be matched with its release in a later one. Tests alter `frame` between calls to play a
// changed layer, modifier or mode, and clear the recordings before the next expectation.
struct Frames {
  InputFrame frame;
  InputState state;
  std::vector<proto::Msg> sent;
  std::vector<uint8_t> views;
  Point pan;
  Frames() {
    frame.drawn = frame.picture = Rect{100, 50, 1100, 550};  // 1000 × 500 points
    frame.pointer = Point{500, 300};
  }
  void operator()(std::vector<InputEvent> events) {
    InputEffects fx;
    fx.send = [&](proto::Msg m) { sent.push_back(std::move(m)); };
    fx.view_command = [&](uint8_t c) { views.push_back(c); };
    // The pan goes in by value and is copied back after the call, so that a drag carries on from
    // where the last frame left it.
    fx.pan = pan;
    translate_input(frame, events, state, fx);
    pan = fx.pan;
  }
};

proto::Msg move(int x, int y) { return proto::MouseMove{x, y}; }
proto::Msg button(uint8_t b, bool down) { return proto::MouseButton{b, down}; }

TEST(SessionInput, PositionsMapToTenThousandths) {
  // The result is (position - start) / length in ten-thousandths, held within 0 to 10000: (1099 -
  // 100) / 1000 gives 9990. Not-a-number has to come out as 0.
  EXPECT_EQ(map_axis(1100, 100, 1000), 10000u);
  EXPECT_EQ(map_axis(1099, 100, 1000), 9990u);
  EXPECT_EQ(map_axis(50, 100, 1000), 0u);
  EXPECT_EQ(map_axis(5000, 100, 1000), 10000u);
  EXPECT_EQ(map_axis(std::numeric_limits<float>::quiet_NaN(), 100, 1000), 0u);
  Frames r;
  r({in::PointerMove{{600, 300}}, in::PointerMove{{50, 300}}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{move(5000, 5000)}));  // outside the picture: nothing
}

TEST(SessionInput, ZoomedPictureMapsThroughItsDrawnRectangle) {
  Frames r;
  // The drawn picture is 2000 by 1000 points, of which `picture` is the visible part. The visible
  // left edge is therefore (100 + 400) / 2000 = 2500, not 0.
  r.frame.drawn = Rect{-400, 50, 1600, 1050};  // scrolled by 500 points
  r.frame.picture = Rect{100, 50, 1100, 550};
  r({in::PointerMove{{100, 50}}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{move(2500, 0)}));
}

TEST(SessionInput, ButtonsHeldAcrossTheBar) {
  Frames r;
  // A press sends its position ahead of the button, so the host clicks in the right place.
  r({in::PointerButton{{600, 300}, 0, true}});
  r.frame.free_layer = false;  // dragged over the floating bar
  // While the button is held, moves go out even over the bar, but the one at x = 2000 is outside
  // the picture and sends nothing.
  r({in::PointerMove{{700, 300}}, in::PointerMove{{2000, 300}}});
  // The release is sent even out there; otherwise the host would keep the button down.
  r({in::PointerButton{{2000, 300}, 0, false}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{move(5000, 5000), button(0, true), move(6000, 5000), button(0, false)}));
  // A release whose press happened on the bar sends nothing.
  r.sent.clear();
  r({in::PointerButton{{600, 300}, 1, true}, in::PointerMove{{600, 300}}});
  r.frame.free_layer = true;
  r({in::PointerButton{{600, 300}, 1, false}});
  EXPECT_TRUE(r.sent.empty());
}

TEST(SessionInput, WheelSteps) {
  struct Case {
    in::Wheel::Unit unit;
    float dy;
    int32_t lines;
  } cases[] = {{in::Wheel::Unit::Points, 120, 2}, {in::Wheel::Unit::Points, 20, 0},
               {in::Wheel::Unit::Points, -125, -3}, {in::Wheel::Unit::Lines, 3, 3},
               {in::Wheel::Unit::Pages, 1, 3}};
  // The point values fit 50 points a line, rounded: 120 / 50 = 2.4 gives 2, 20 / 50 = 0.4 gives 0
  // and -125 / 50 = -2.5 gives -3.
  for (const auto& c : cases) EXPECT_EQ(wheel_lines(c.unit, c.dy), c.lines) << c.dy;
  Frames r;
  // The first event comes to zero lines and must not send an empty wheel message.
  r({in::Wheel{in::Wheel::Unit::Points, 20}, in::Wheel{in::Wheel::Unit::Lines, -1}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::Wheel{-1}}));
  r.sent.clear();
  // Wheel events carry no position of their own; the frame's pointer decides whether they count.
  r.frame.pointer = Point{10, 10};  // off the picture
  r({in::Wheel{in::Wheel::Unit::Lines, 1}});
  EXPECT_TRUE(r.sent.empty());
}

TEST(SessionInput, ModifiersOnceAndKeysRouted) {
  Frames r;
  r.frame.mods.ctrl = true;
  // Ctrl goes out once, from the change in the frame's modifiers and not again for its own key
  // event. The third event is a key repeat, which adds no message.
  r({in::Key{GLFW_KEY_LEFT_CONTROL, true, false, {true}}, in::Key{GLFW_KEY_A, true, false, {true}},
     in::Key{GLFW_KEY_A, true, true, {true}}});
  r({in::Key{GLFW_KEY_A, false, false, {true}}});
  r.frame.mods.ctrl = false;
  // Even without events a frame compares the modifiers, and that is what releases Ctrl on the
  // host.
  r({});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::Key{21, true, true}, proto::Key{'a', false, true},
                                             proto::Key{'a', false, false}, proto::Key{21, true, false}}));
  // Pressed while a text field had the keyboard: neither press nor release goes out.
  r.sent.clear();
  r.frame.local_keys = true;
  r({in::Key{GLFW_KEY_B, true, false, {}}});
  r.frame.local_keys = false;
  r({in::Key{GLFW_KEY_B, false, false, {}}});
  EXPECT_TRUE(r.sent.empty());
}

TEST(SessionInput, PasteSendsTheClipboardFirst) {
  Frames r;
  r.frame.mods.ctrl = true;
  // Marks Ctrl as already sent, so no modifier message mixes into the expected list.
  r.state.sent_modifiers.ctrl = true;
  // The paste produces the whole key press and release itself. The V release that follows must not
  // paste a second time.
  r({in::Paste{"hallo"}, in::Key{GLFW_KEY_V, false, false, {true}}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::Clipboard{"hallo"}, proto::KeyVk{0x56, false, true},
                                             proto::KeyVk{0x56, false, false}}));
  // An empty local clipboard: no paste event; V's release carries Ctrl+V, Ctrl already down.
  r.sent.clear();
  r({in::Key{GLFW_KEY_V, false, false, {true}}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::KeyVk{0x56, false, true}, proto::KeyVk{0x56, false, false}}));
  // Shift+Insert, and a text too long for the clipboard message.
  r.sent.clear();
  r.frame.mods = Mods{false, true};
  r.state.sent_modifiers = r.frame.mods;
  // One byte over the limit: the clipboard message is left out, the key pair is still sent.
  r({in::Paste{std::string(kMaxClipboardBytes + 1, 'x')}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::KeyVk{0x2D, true, true}, proto::KeyVk{0x2D, true, false}}));
}

TEST(SessionInput, ViewShortcutsStayLocalInRemoteSupport) {
  Frames r;
  Mods ca{true, false, true};
  r.frame.mods = ca;
  r.state.sent_modifiers = ca;
  // The view command fires on the press alone; the repeat and the release of the 2 reach neither
  // `views` nor the host.
  r({in::Key{GLFW_KEY_2, true, false, ca}, in::Key{GLFW_KEY_2, true, true, ca}, in::Key{GLFW_KEY_2, false, false, ca},
     in::Key{GLFW_KEY_LEFT, true, false, ca}});
  EXPECT_EQ(r.views, (std::vector<uint8_t>{2}));
  // Ctrl+Alt+Left with a fitted picture is an ordinary key for the host.
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::Key{5, true, true}}));
  r.views.clear();
  r.sent.clear();
  r.frame.session_mode = 1;  // game mode: the same keys go to the host
  r({in::Key{GLFW_KEY_3, true, false, ca}});
  EXPECT_TRUE(r.views.empty());
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{proto::Key{'3', false, true}}));
}

TEST(SessionInput, MiddleDragPansAMiddleClickClicks) {
  Frames r;
  r.frame.zoom = 150;
  r.frame.scrollable = true;
  r.pan = Point{100, 100};
  // The pan moves against the pointer: 20 points left and 10 up turn (100, 100) into (120, 110).
  // The press is held back until it is clear whether this is a drag.
  r({in::PointerButton{{600, 300}, 2, true}, in::PointerMove{{590, 300}}, in::PointerMove{{580, 290}},
     in::PointerButton{{580, 290}, 2, false}});
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.pan, (Point{120, 110}));
  // A move of one point on each axis still counts as a click. It is sent on release with the
  // position of the press, (600, 300), not that of the release.
  r({in::PointerButton{{600, 300}, 2, true}, in::PointerMove{{601, 301}}, in::PointerButton{{601, 301}, 2, false}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{move(5000, 5000), button(2, true), button(2, false)}));
}

TEST(SessionInput, GrabbedGameLeavesKeysToTheHookAndTakesEveryButton) {
  Frames r;
  r.frame.session_mode = 1;
  r.frame.grabbed = true;
  r.frame.free_layer = false;
  // The button is at (10, 10), off the picture and without a free layer, yet it is sent, and
  // without a position. The key and the move give nothing here.
  r({in::Key{GLFW_KEY_A, true, false, {}}, in::PointerMove{{600, 300}}, in::PointerButton{{10, 10}, 0, true}});
  EXPECT_EQ(r.sent, (std::vector<proto::Msg>{button(0, true)}));
}

}  // namespace
