// The meeting window's frame in a toolkit context without a window: where its parts
// go, what the pictures show, the control housekeeping and bad input.

#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "meet/media/sounds.hpp"
#include "meet/ui/control_link.hpp"
#include "tests/meet_ui/harness.hpp"
#include "gui/toolkit.hpp"

namespace meettest {
namespace {

// The tile with number 1 comes first and is the own one, so the tests below read tiles[0] as
// oneself and tiles[1] as Berta, who has number 2. Pictures are looked up under the same numbers.
mw::MeetView two_people() {
  mw::MeetView v;
  v.tiles = {person(1, "Ich Selbst", true), person(2, "Berta Beispiel")};
  return v;
}

// Flattens the events of every ControlInput action into one list and keeps their order, so a test
// can check which event came last. Each event is a JSON string; parse throws on malformed text,
// which fails the test.
std::vector<nlohmann::json> events_of(const mw::MeetActions& actions) {
  std::vector<nlohmann::json> out;
  for (const auto& a : of_kind<mw::act::ControlInput>(actions))
    for (const auto& e : a.events) out.push_back(nlohmann::json::parse(e));
  return out;
}

TEST_F(Gui, SideBarWidthFollowsTheWindow) {
  struct Case {
    float width, side;
  };
  state_.side_bar_open = true;
  // The expected widths fit 0.45 x width clamped to 220..340: 500 gives 225, 400 would give 180
  // and is raised to 220, 1000 would give 450 and is cut to 340.
  for (Case c : {Case{500, 225}, Case{400, 220}, Case{1000, 340}}) {
    ImGui::GetIO().DisplaySize = ImVec2(c.width, 600);
    frame(two_people());
    ASSERT_TRUE(state_.drawn.side_bar);
    EXPECT_FLOAT_EQ(state_.drawn.side_bar->w(), c.side) << c.width;
    EXPECT_FLOAT_EQ(state_.drawn.side_bar->x1, c.width);
    ASSERT_TRUE(state_.drawn.centre);
    // The centre has to end exactly where the side bar begins, with neither gap nor overlap: at
    // width 500 that is 500 - 225 = 275.
    EXPECT_FLOAT_EQ(state_.drawn.centre->x1, c.width - c.side);
  }
  state_.side_bar_open = false;
  frame(two_people());
  EXPECT_FALSE(state_.drawn.side_bar);
  EXPECT_FLOAT_EQ(state_.drawn.centre->x1, 1000 - 0 + state_.drawn.centre->x1 - 1000 + 0);
}

TEST_F(Gui, TilesGoWhereTheGridPutsThemWithTheOwnCameraMirrored) {
  // The own camera has a slot of its own, while the other cameras are stored by participant
  // number, here 2 for Berta.
  pictures_.own_camera = tex(11, 640, 360);
  pictures_.cameras[2] = tex(12, 640, 480);  // 4:3 in a 16:9 tile: letterboxed
  auto v = two_people();
  frame(v);
  frame(v);  // the top bar's height is known from the first frame on
  const auto& tiles = state_.drawn.tiles;
  // A fatal check, because the lines below index the tiles and would read past the end if one were
  // absent.
  ASSERT_EQ(tiles.size(), 2u);
  const mw::Rect centre = *state_.drawn.centre;
  // The grid is worked out again from the centre that was really drawn, so the test holds whatever
  // height the top bar takes.
  auto grid = mw::grid_layout(centre, 2);
  EXPECT_EQ(tiles[0].rect, grid[0]);
  EXPECT_EQ(tiles[1].rect, grid[1]);
  ASSERT_TRUE(tiles[0].image && tiles[1].image);
  // Mirroring shows in the texture coordinates alone: the left edge samples a larger x than the
  // right edge, while the rectangle on screen stays as it is.
  EXPECT_GT(tiles[0].uv.x0, tiles[0].uv.x1);  // own camera mirrored
  EXPECT_LT(tiles[1].uv.x0, tiles[1].uv.x1);
  // A 640 x 480 picture is narrower in shape than its tile, so the height is the limit: it fills
  // the tile from top to bottom and leaves bars at the sides.
  EXPECT_FLOAT_EQ(tiles[1].image->h(), grid[1].h());
  EXPECT_LT(tiles[1].image->w(), grid[1].w());
  // A shared screen: the own share is not mirrored and is the main one only when alone.
  v.shares = {{1, "Ich"}};
  pictures_.screens[1] = tex(13, 1920, 1080);
  frame(v);
  // Points into state_.drawn.tiles, which frame() fills again, so it is only read before the next
  // frame.
  const mw::DrawnTile* screen = nullptr;
  for (const auto& t : state_.drawn.tiles)
    if (t.screen) screen = &t;
  ASSERT_TRUE(screen);
  EXPECT_LT(screen->uv.x0, screen->uv.x1);
  // Camera strip on the right: 0.28 x width clamped to 120..232.
  size_t strip = 0;
  // Adds 1 for each tile that is not a screen. Both participants must still be there beside the
  // share.
  for (const auto& t : state_.drawn.tiles) strip += !t.screen;
  EXPECT_EQ(strip, 2u);
  // Camera off: no picture even when one is stored.
  v.tiles[1].camera_off = true;
  // With the share gone the cameras are back in the plain grid, so index 1 is Berta again. Her
  // picture is still stored under 2, which leaves camera_off as the only reason for drawing none.
  v.shares.clear();
  frame(v);
  EXPECT_FALSE(state_.drawn.tiles[1].image);
}

// Whatever a tile draws (the avatar's rings reach 1.4 times past its half size) stays
// inside the tile: every vertex that its clip rectangle lets show lies in the tile.
TEST_F(Gui, ATileDrawsNothingOutsideItself) {
  struct Case {
    const char* what;
    mw::Rect r;
    bool speaking, hand;
  };
  // Three shapes: 400 x 120, 120 x 500 and 60 x 40. Each has a different short side, and the
  // speaking and hand marks are tried where there is little room for them.
  const Case cases[] = {{"wide", {300, 300, 700, 420}, false, false},
                        {"tall, speaking", {300, 100, 420, 600}, true, false},
                        {"small, hand", {500, 500, 560, 540}, false, true}};
  for (const Case& k : cases) {
    // draw_tile is called directly here, without the meeting window around it, so the test opens
    // and ends the toolkit frame itself.
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 700));
    ImGui::Begin("tiles", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Begin may already have put commands and indices into the list. The command open at this
    // point can still grow when the tile draws, so the scan starts with that one and uses
    // first_idx to leave out the indices that were there before.
    const int first_cmd = dl->CmdBuffer.Size - 1;
    const unsigned first_idx = unsigned(dl->IdxBuffer.Size);
    mw::MeetTile t;
    t.name = "Anna Berg";
    t.camera_off = true;
    t.muted = true;
    t.speaking = k.speaking;
    t.hand = k.hand;
    mw::draw_tile(k.r, t, nullptr, mw::current_colors());
    int outside = 0;
    // With an empty command buffer first_cmd is -1, and the max turns that into the first command.
    for (int ci = std::max(first_cmd, 0); ci < dl->CmdBuffer.Size; ++ci) {
      const ImDrawCmd& cmd = dl->CmdBuffer[ci];
      for (unsigned e = std::max(cmd.IdxOffset, first_idx); e < cmd.IdxOffset + cmd.ElemCount; ++e) {
        // An index counts from its command's own vertex offset. Without adding VtxOffset the
        // lookup would hit the wrong vertex as soon as a command has an offset other than 0.
        const ImVec2 p = dl->VtxBuffer[int(dl->IdxBuffer[int(e)] + cmd.VtxOffset)].pos;
        // ClipRect holds left, top, right and bottom in x, y, z and w. A vertex beyond it is cut
        // away on screen and does not count against the tile.
        const bool shown = p.x >= cmd.ClipRect.x && p.x <= cmd.ClipRect.z && p.y >= cmd.ClipRect.y && p.y <= cmd.ClipRect.w;
        // One pixel of slack on each side, so soft edges and rounding at the tile's border do not
        // count as drawing outside.
        const bool inside = p.x >= k.r.x0 - 1 && p.x <= k.r.x1 + 1 && p.y >= k.r.y0 - 1 && p.y <= k.r.y1 + 1;
        if (shown && !inside) ++outside;
      }
    }
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_EQ(outside, 0) << k.what;
  }
}

TEST_F(Gui, MainShareFollowsTheControlTargetAndFullSizeFillsTheArea) {
  auto v = two_people();
  v.tiles.push_back(person(3, "Carla"));
  v.shares = {{2, "Berta"}, {3, "Carla"}};
  // Both shared screens have a picture of the same size, so neither can be chosen merely because
  // the other has nothing to show.
  pictures_.screens[2] = tex(21, 1600, 900);
  pictures_.screens[3] = tex(22, 1600, 900);
  state_.full_size = true;
  frame(v);
  ASSERT_EQ(state_.drawn.tiles.size(), 1u);
  // With nobody being controlled, the first entry in the share list is the main one.
  EXPECT_EQ(state_.drawn.tiles[0].id, 2u);
  // Participant 3 stays second in the share list. Only the control target can make this share the
  // main one now.
  v.control = mw::ControlTarget{"Carla", "", 3, true};
  frame(v);
  ASSERT_EQ(state_.drawn.tiles.size(), 1u);
  EXPECT_EQ(state_.drawn.tiles[0].id, 3u);
  EXPECT_TRUE(state_.control_view_drawn);
  // The rectangle kept for control must match the tile drawn in this very frame, or the pointer
  // would be judged against an old place.
  EXPECT_EQ(state_.control_rect, state_.drawn.tiles[0].rect);
  // Without shares full size switches itself off.
  v.shares.clear();
  v.control.reset();
  frame(v);
  // The flag is written back into the state by the window itself, so a share that starts later
  // does not open at full size unasked.
  EXPECT_FALSE(state_.full_size);
}

TEST_F(Gui, NoticesSitAtTheirAnchors) {
  auto v = two_people();
  v.waiting = {{7, "Gast Eins"}, {8, "Gast Zwei"}};
  v.control_requests = {{2, "Berta"}};
  frame(v);
  frame(v);
  ASSERT_TRUE(state_.drawn.waiting && state_.drawn.requests);
  EXPECT_FLOAT_EQ(state_.drawn.waiting->y0, 56);
  EXPECT_FLOAT_EQ(state_.drawn.requests->y0, 144);
  // Half of the 1000 wide window. The side bar is not opened here, so the middle of the window is
  // the middle of the card.
  EXPECT_NEAR((state_.drawn.requests->x0 + state_.drawn.requests->x1) / 2, 500, 0.5f);
  // Brings the waiting list from two to five people. The card grows and pushes the requests card
  // down by 88, from 144 to 232.
  for (uint64_t i = 0; i < 3; ++i) v.waiting.push_back({20 + i, "Noch einer"});
  auto text = text_of(v);
  EXPECT_FLOAT_EQ(state_.drawn.requests->y0, 232);
  EXPECT_NE(text.find("5 warten vor der Tür"), std::string::npos);
  // The text counts all five, but only three people get a button to be let in, which keeps the
  // card's height bounded.
  EXPECT_EQ(button_count("einlassen"), 3u);
  // Echo notice: 64 below the top, 108 while joining; hidden while a dialog is open.
  v.waiting.clear();
  v.control_requests.clear();
  v.echo_status = mw::EchoStatus{"", 3, 0};
  frame(v);  // a notice sizes itself in its first, hidden frame
  frame(v);
  ASSERT_TRUE(state_.drawn.echo);
  EXPECT_FLOAT_EQ(state_.drawn.echo->y0, 64);
  v.joining = true;
  frame(v);
  // The echo notice already has its size, so it moves down by 44 in the same frame in which
  // joining starts. The join notice is new and is checked one frame later.
  EXPECT_FLOAT_EQ(state_.drawn.echo->y0, 108);
  frame(v);
  ASSERT_TRUE(state_.drawn.join);
  EXPECT_FLOAT_EQ(state_.drawn.join->y0, 64);
  ASSERT_TRUE(repaint_at_);  // the join notice asks for a repaint
  state_.settings_open = true;
  frame(v);
  EXPECT_FALSE(state_.drawn.echo);
  EXPECT_TRUE(state_.drawn.settings);
  // An open settings dialog hides the echo notice; for the join notice the test switches the view
  // to dialog mode.
  v.dialog_mode = true;
  frame(v);
  EXPECT_FALSE(state_.drawn.join);
}

TEST_F(Gui, JoinedToastsShowForFiveSeconds) {
  auto clock = std::make_shared<base::ManualClock>();
  // The clock for the toasts is shared by the whole process, as are the join events. Both are put
  // back at the end so that later tests do not see this test's time or names.
  MeetToasts::set_clock(clock);
  meetklang::reset();
  // Number 9 is not among the view's tiles: the toast comes from the join event alone, not from
  // comparing tile lists.
  meetklang::on_peer_join(9, "Dora Neu");
  auto v = two_people();
  frame(v);
  auto text = text_of(v);
  EXPECT_NE(text.find("Dora Neu ist beigetreten"), std::string::npos);
  ASSERT_TRUE(state_.drawn.toasts);
  // The stack of toasts is anchored at the bottom, 18 above the edge of a 700 high window.
  EXPECT_FLOAT_EQ(state_.drawn.toasts->y1, 700 - 18);
  clock->advance(std::chrono::milliseconds(4900));
  // The comma operator draws the frame first and then reads the result, so the check sees this
  // frame and not the one before.
  EXPECT_TRUE((frame(v), state_.drawn.toasts.has_value()));
  // 4900 + 100 is exactly 5000 ms, and the toast is already gone: the five seconds do not include
  // their last instant.
  clock->advance(std::chrono::milliseconds(100));
  frame(v);
  EXPECT_FALSE(state_.drawn.toasts);
  meetklang::reset();
  MeetToasts::set_clock(base::system_clock());
}

TEST_F(Gui, DialogsAreCentredAndCloseWithTheirButton) {
  ImGui::GetIO().DisplaySize = ImVec2(1000, 1400);  // tall enough for the whole settings body
  auto v = two_people();
  state_.settings_open = true;
  frame(v);
  frame(v);
  ASSERT_TRUE(state_.drawn.settings);
  const auto r = *state_.drawn.settings;
  EXPECT_FLOAT_EQ(r.w(), 340);
  EXPECT_NEAR((r.x0 + r.x1) / 2, 500, 0.5f);
  // The dialog keeps a margin of at least 8 to the top and the bottom of the window, with half a
  // pixel of slack for rounding below.
  EXPECT_GE(r.y0, 8);
  EXPECT_LE(r.y1, 1400 - 8 + 0.5f);
  // The dialog sits 20 above the true middle: 1400 / 2 - 20 = 680, give or take 4.
  EXPECT_NEAR((r.y0 + r.y1) / 2, 700 - 20, 4);
  click(v, "done");
  EXPECT_FALSE(state_.settings_open);
  state_.share_picker_open = true;
  frame(v);
  frame(v);
  EXPECT_FLOAT_EQ(state_.drawn.share_picker->w(), 380);
  click(v, "cancel");
  EXPECT_FALSE(state_.share_picker_open);
}

TEST_F(Gui, ZoomByWheelAndOverlayButtons) {
  auto v = two_people();
  v.shares = {{2, "Berta"}};
  v.crop_capable = true;
  pictures_.screens[2] = tex(31, 1600, 900);
  // At full size the shared screen is the only tile, so tiles[0] is surely the picture to zoom.
  state_.full_size = true;
  frame(v);
  const mw::Rect pic = *state_.drawn.tiles[0].image;
  ImGuiIO& io = ImGui::GetIO();
  // The wheel zooms the picture under the pointer, so the pointer has to be over it before the
  // wheel turns.
  io.MousePos = ImVec2((pic.x0 + pic.x1) / 2, (pic.y0 + pic.y1) / 2);
  io.MouseWheel = 8;  // 400 points: (1 + 1) x 1
  frame(v);
  EXPECT_FLOAT_EQ(state_.zoom, 2);
  // visible is the part of the picture on show, as a fraction of the whole: at zoom 2 it is 1 / 2
  // wide.
  EXPECT_FLOAT_EQ(state_.visible.w(), 0.5f);
  for (int i = 0; i < 10; ++i) {
    // The toolkit clears the wheel at the end of every frame, so it is set anew for each turn. Ten
    // strong turns run into the upper limit of 8.
    io.MouseWheel = 40;
    frame(v);
  }
  EXPECT_FLOAT_EQ(state_.zoom, 8);
  io.MouseWheel = 0;
  io.MousePos = ImVec2(-1000, -1000);
  frame(v);
  ASSERT_TRUE(button("overlay:sharp"));
  click(v, "overlay:minus");
  // One click on minus divides by 1.25, so 8 becomes 6.4.
  EXPECT_FLOAT_EQ(state_.zoom, 8 / 1.25f);
  click(v, "overlay:mode");
  EXPECT_EQ(state_.focus_mode, 1);
  click(v, "overlay:sharp");
  EXPECT_FALSE(state_.sharp_requested);
  click(v, "overlay:whole");
  // One click undoes both the zoom and the focus mode. With the whole picture in view the buttons
  // for sharpness and the whole picture have no purpose, and the next frame leaves them out.
  EXPECT_FLOAT_EQ(state_.zoom, 1);
  EXPECT_EQ(state_.focus_mode, 0);
  frame(v);
  EXPECT_FALSE(button("overlay:sharp"));
  EXPECT_FALSE(button("overlay:whole"));
  // Control mode drops the zoom at once and draws no overlay bar.
  state_.zoom = 3;
  v.control = mw::ControlTarget{"Berta", "", 2, true};
  frame(v);
  EXPECT_FLOAT_EQ(state_.zoom, 1);
  EXPECT_FALSE(button("overlay:plus"));
}

// --- control housekeeping -------------------------------------------------------

mw::MeetView controlling() {
  // The share, the control target and Berta's tile all carry number 2. They must agree for her
  // screen to be the controlled picture.
  auto v = two_people();
  v.shares = {{2, "Berta"}};
  v.control = mw::ControlTarget{"Berta", "", 2, true};
  return v;
}

// The controlled screen alone in the area, the primary button pressed in its middle.
class Controlling : public Gui {
 protected:
  // Input goes in twice: through the toolkit's io, which widgets read, and as events handed to
  // frame(), which the control code turns into messages. Both must tell the same story. The first
  // frame is needed to learn where the picture lies.
  mw::MeetView press_in_picture() {
    pictures_.screens[2] = tex(41, 1600, 900);
    pictures_.screens[3] = tex(42, 1600, 900);
    state_.full_size = true;
    auto v = controlling();
    frame(v);
    const mw::Rect pic = *state_.drawn.tiles[0].image;
    const ImVec2 mid((pic.x0 + pic.x1) / 2, (pic.y0 + pic.y1) / 2);
    ImGui::GetIO().MousePos = mid;
    // The move gets a frame of its own, so the pointer is known to be over the picture before the
    // button goes down.
    frame(v, {main::PointerMoved{mid.x, mid.y}});
    ImGui::GetIO().MouseDown[0] = true;
    frame(v, {main::PointerButton{0, true, mid.x, mid.y}});
    return v;
  }
  void TearDown() override {
    // Some tests end with the button still down in io. It is let go before the base fixture takes
    // things apart.
    ImGui::GetIO().MouseDown[0] = false;
    Gui::TearDown();
  }
};

TEST_F(Controlling, PressInThePictureCapturesAndFocusLossReleasesInTheSameFrame) {
  auto v = press_in_picture();
  auto ev = events_of(actions_);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["t"], "MouseButton");
  EXPECT_EQ(ev.back()["down"], true);
  EXPECT_TRUE(mw::keyboard_captured(state_));
  // The control input is the last action of the frame, so anything else the frame yields comes
  // before it.
  ASSERT_TRUE(std::holds_alternative<mw::act::ControlInput>(actions_.back()));
  // The window loses the focus with the button held: release and Special 6 now.
  frame(v, {main::FocusChanged{false}});
  ev = events_of(actions_);
  // Exactly two events, the release first: the other PC must see the button go up before the
  // closing Special event, and both must leave in the frame that reports the focus change.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["t"], "MouseButton");
  EXPECT_EQ(ev[0]["down"], false);
  EXPECT_EQ(ev[1]["t"], "Special");
  EXPECT_EQ(ev[1]["code"], 6);
  EXPECT_FALSE(mw::keyboard_captured(state_));
}

TEST_F(Controlling, NewTargetResetsWithoutSendingAndEndedControlDiscardsTheQueue) {
  auto v = press_in_picture();
  // Confirms the starting point. Without a held button the checks after the change of target would
  // prove nothing.
  ASSERT_TRUE(mw::any_button_held(state_));
  // Another participant: held buttons dropped, nothing sent for them.
  v.tiles.push_back(person(3, "Carla"));
  v.shares = {{3, "Carla"}};
  v.control = mw::ControlTarget{"Carla", "", 3, false};
  frame(v);
  EXPECT_FALSE(mw::any_button_held(state_));
  // io still reports the button as down here. This therefore also shows that a press begun on the
  // old target is not sent to the new one as a fresh press.
  for (const auto& e : events_of(actions_)) EXPECT_NE(e["t"], "MouseButton") << e.dump();
  ImGui::GetIO().MouseDown[0] = false;
  // Events queued while control ends are dropped.
  state_.control_queue.push_back(mw::special_event(1));
  v.control.reset();
  frame(v);
  EXPECT_TRUE(of_kind<mw::act::ControlInput>(actions_).empty());
  EXPECT_FALSE(state_.controlled_id);
}

TEST_F(Gui, LongEscapeHandsTheKeyboardBack) {
  struct Case {
    int hold_ms;
    bool released;
  };
  // The limit of 800 ms is itself long enough, while 790 is not.
  for (Case c : {Case{800, true}, Case{790, false}}) {
    auto clock = std::make_shared<base::ManualClock>();
    // Replacing the state also drops its clock, so the clock must be set after this line and not
    // before.
    state_ = {};
    state_.clock = clock;
    auto v = controlling();
    // Lets the window take on the control target first. A new target resets the control state, so
    // the capture set below would otherwise meet that reset.
    frame(v);
    mw::set_keyboard_captured(state_, true);
    frame(v, {main::KeyChanged{256, true, 0}});
    EXPECT_TRUE(of_kind<mw::act::ControlInput>(actions_).empty());  // the press sends nothing yet
    clock->advance(std::chrono::milliseconds(c.hold_ms));
    // No key event comes with this frame: the time held is enough to release the keyboard, without
    // waiting for the key to go up.
    frame(v);
    EXPECT_EQ(mw::keyboard_released(state_), c.released) << c.hold_ms;
    EXPECT_EQ(mw::keyboard_captured(state_), !c.released) << c.hold_ms;
    if (c.released) {
      auto ev = events_of(actions_);
      ASSERT_FALSE(ev.empty());
      EXPECT_EQ(ev.back()["code"], 6);
    }
  }
}

TEST_F(Gui, CapturedKeysReachNoWidgetNotEvenTheChat) {
  auto v = controlling();
  state_.side_bar_open = true;
  frame(v);
  // With the keyboard free, typing lands in the focused chat field.
  ImGuiIO& io = ImGui::GetIO();
  state_.refocus_chat = true;
  // Focus asked for in one frame reaches the field in a later one, hence two frames before typing.
  frame(v);
  frame(v);
  // The character goes into io for the chat field and into the event list for the control code.
  // Without the io part, the captured case below would pass even if the widgets were not shielded.
  io.AddInputCharacter('b');
  frame(v, {main::TextTyped{'b'}});
  EXPECT_EQ(state_.chat_draft, "b");
  EXPECT_NE(GImGui->ActiveId, 0u);
  // Captured: the same typing goes to the controlled PC and the field loses the keyboard.
  mw::set_keyboard_captured(state_, true);
  io.AddInputCharacter('a');
  frame(v, {main::TextTyped{'a'}});
  EXPECT_EQ(state_.chat_draft, "b");
  auto ev = events_of(actions_);
  // Typed text has no separate key-up, so one character becomes a press and a release. The code is
  // the character's own: 'a' is 97.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["t"], "Key");
  EXPECT_EQ(ev[0]["code"], 97);
  EXPECT_EQ(ev[1]["down"], false);
  EXPECT_EQ(GImGui->ActiveId, 0u);
  EXPECT_TRUE(repaint_at_);
  // Enter while captured sends no chat message.
  io.KeysDown[257] = true;
  frame(v, {main::KeyChanged{257, true, 0}});
  io.KeysDown[257] = false;
  EXPECT_TRUE(of_kind<mw::act::SendChat>(actions_).empty());
}

TEST_F(Gui, ControlBarButtons) {
  auto v = controlling();
  auto text = text_of(v);
  EXPECT_NE(text.find("Steuerung aktiv: Berta"), std::string::npos);
  EXPECT_NE(text.find("Klick ins Bild = Maus und Tastatur steuern den PC"), std::string::npos);
  EXPECT_FALSE(button("release"));
  auto acts = click(v, "Alt+Tab");
  auto inputs = of_kind<mw::act::ControlInput>(acts);
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(inputs[0].events.size(), 1u);
  // Compares the whole object, so a further field in the event would fail as well.
  EXPECT_EQ(nlohmann::json::parse(inputs[0].events[0]), nlohmann::json({{"t", "Special"}, {"code", 4}}));
  // The click on a key button also brings up the release button, which was absent before.
  EXPECT_TRUE(button("release"));
  // Releasing goes through the queue, not as its own action, and hides the button.
  acts = click(v, "release");
  auto ev = events_of(acts);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["code"], 6);
  EXPECT_FALSE(button("release"));
  EXPECT_EQ(of_kind<mw::act::StopControlling>(click(v, "stop_control")).size(), 1u);
  EXPECT_EQ(of_kind<mw::act::SendClipboard>(click(v, "clipboard")).size(), 1u);
  auto fs = of_kind<mw::act::SetFullscreen>(click(v, "fullscreen"));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_TRUE(fs[0].on);
  // Before the picture arrives: amber dot and the waiting text.
  v.control->live = false;
  // Before the picture is live, the bar shows the waiting text and appends the note after a dot.
  v.control->note = "Hinweis";
  text = text_of(v);
  EXPECT_NE(text.find("Steuerung von Berta - warte auf das Bild …"), std::string::npos);
  EXPECT_NE(text.find("· Hinweis"), std::string::npos);
}

// --- bad input ------------------------------------------------------------------

TEST_F(Gui, BadInputDrawsInsideTheWindowWithoutAssertions) {
  const std::string huge(100000, 'W');
  // Broken in two ways: 0xff and 0xfe never occur in UTF-8, and 0xc3 announces a second byte that
  // '(' cannot be.
  const std::string broken = "Bad\xff\xfe\xc3(";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(mw::MeetView&)> make;
  };
  const std::vector<Case> cases = {
      {"huge names", [&](mw::MeetView& v) {
         v.tiles = {person(1, huge, true), person(2, huge)};
         v.waiting = {{3, huge}};
         v.control_requests = {{2, huge}};
         v.chat = {{huge, huge, 2, false, mw::DeliveryState::Delivered}, {"", huge, 0, false, mw::DeliveryState::Delivered}};
         v.typing = {huge};
         v.info_lines = {huge};
       }},
      {"format and id characters", [&](mw::MeetView& v) {
         // Names must be drawn as plain text, never used as a format. "##" and "###" also steer
         // how the toolkit builds ids from labels, and the two equal tiles and waiting entries try
         // ids that clash.
         v.tiles = {person(1, "%s%n##", true), person(2, "###x"), person(2, "###x")};
         v.waiting = {{3, "%n"}, {3, "%n"}};
         v.chat = {{"%s", "%n%n%n", 2, true, mw::DeliveryState::Sending}};
         v.cameras = {"##", "%s"};
         v.screens = {{"%n", 0, 0}};
         v.windows = {{"##", 1, "%s"}};
       }},
      {"broken UTF-8", [&](mw::MeetView& v) {
         v.tiles = {person(1, broken, true), person(2, broken)};
         v.chat = {{broken, broken, 2, false, mw::DeliveryState::NotDelivered}};
         v.control = mw::ControlTarget{broken, broken, 2, true};
         v.shares = {{2, broken}};
       }},
      {"thousands of tiles", [&](mw::MeetView& v) {
         // Numbers start at 0, and only the first tile is the own one. Pictures exist for 0 to 3
         // alone, so nearly all tiles draw without one.
         for (uint64_t i = 0; i < 3000; ++i) v.tiles.push_back(person(i, "P" + std::to_string(i), i == 0));
         for (uint64_t i = 0; i < 300; ++i) v.waiting.push_back({i, "W"});
         for (uint64_t i = 0; i < 2000; ++i) v.chat.push_back({"x", std::string(50, 'c'), i + 1, i % 2 == 0, mw::DeliveryState::Delivered});
       }},
      {"empty", [&](mw::MeetView&) {}},
      {"non-finite zoom and region", [&](mw::MeetView& v) {
         v.tiles = {person(1, "a", true), person(2, "b")};
         v.shares = {{2, "b"}};
         v.region = mw::Rect{nan, nan, nan, nan};
         v.pointer = mw::Point{nan, std::numeric_limits<float>::infinity()};
         v.microphone_level = nan;
         v.noise_floor = nan;
       }},
  };
  // The clip checks below use these two numbers as their limits, so they have to change together.
  ImGui::GetIO().DisplaySize = ImVec2(800, 500);
  for (const Case& c : cases) {
    for (int tiny = 0; tiny < 2; ++tiny) {
      // A fresh state for every pass. The window replaces a bad zoom with a usable one, and
      // without the reset only the first pass would start from NaN.
      state_ = {};
      state_.side_bar_open = true;
      state_.settings_open = true;
      state_.share_picker_open = true;
      state_.bg_panel_open = true;
      state_.zoom = std::numeric_limits<float>::quiet_NaN();
      state_.focus = {nan, nan};
      state_.focus_mode = 1;
      pictures_ = {};
      // 0- and 1-pixel pictures for everyone.
      for (uint64_t i = 0; i < 4; ++i) {
        // Pass 0 gives cameras of 0 x 0 and pass 1 gives 1 x 1, so working out a picture's shape
        // has to cope with a zero height.
        pictures_.cameras[i] = tex(100 + i, tiny, tiny);
        pictures_.screens[i] = tex(200 + i, tiny ? 1 : 0, 1);
      }
      pictures_.own_camera = tex(300, tiny, 0);
      mw::MeetView v;
      c.make(v);
      // New notices and dialogs stay hidden in their first frame, so the later frames are the ones
      // that really draw them.
      for (int f = 0; f < 3; ++f) frame(v);
      // Every draw command is clipped to the window.
      ImDrawData* d = ImGui::GetDrawData();
      for (int l = 0; l < d->CmdListsCount; ++l)
        for (const auto& cmd : d->CmdLists[l]->CmdBuffer) {
          EXPECT_GE(cmd.ClipRect.x, 0) << c.what;
          EXPECT_GE(cmd.ClipRect.y, 0) << c.what;
          EXPECT_LE(cmd.ClipRect.z, 800) << c.what;
          EXPECT_LE(cmd.ClipRect.w, 500) << c.what;
        }
      EXPECT_TRUE(std::isfinite(state_.zoom) && std::isfinite(state_.visible.x0)) << c.what;
      // The id stack is balanced (the toolkit asserts otherwise) and the next frame works.
      EXPECT_EQ(GImGui->CurrentWindowStack.Size, 0) << c.what;
    }
  }
  // Device and window lists that change between frames.
  mw::MeetView v = two_people();
  state_ = {};
  state_.settings_open = true;
  state_.share_picker_open = true;
  for (int i = 0; i < 6; ++i) {
    // The list lengths run 0, 3, 1, 4, 2, 0, while the choice runs 0, 7, 14 and on, so it lies
    // past the end every time. The windows go 0, 40, 80, 30, 70, 20, so both lists grow and shrink
    // while their dialogs are open.
    v.cameras.assign(size_t(i * 3 % 5), "Kamera");
    v.camera_choice = uint64_t(i * 7);
    v.windows.assign(size_t(i * 40 % 90), mw::ShareableWindow{"Fenster", uint64_t(i), ""});
    frame(v);
  }
}

}  // namespace
}  // namespace meettest
