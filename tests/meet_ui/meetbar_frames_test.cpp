// The toolbar widgets and screens drawn in a toolkit context without a window:
// the colours in the draw data, presses through io, and hostile records.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "meet/ui/compact.hpp"
#include "meet/ui/demo_scene.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/prejoin.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/strip.hpp"
#include "meet/ui/test_pictures.hpp"
#include "meet/ui/theme_widgets.hpp"
#include "meet/ui/toolbar.hpp"
#include "meet/ui/waiting.hpp"
#include "tests/meet_ui/meetbar_ui.hpp"

namespace {

using namespace meetwindow;
using meetbartest::Ui;

// Draws a widget, asks the colour function for the same look, and counts the vertices of that
// colour in the draw data. This ties the widgets to the colour tables without comparing pixels; it
// shows that a colour was used, not where.
TEST(MeetbarWidgets, RoundButtonsAndPillsDrawTheirLookColours) {
  Ui u;
  const MeetTheme t = MeetTheme::current();
  for (Look look : {Look::Normal, Look::Active, Look::Off, Look::Danger}) {
    u.frame([&] { round_button(t, "b", "mic", "tip", look, std::nullopt); });
    auto c = round_button_colours(t, look, false);
    SCOPED_TRACE(int(look));
    EXPECT_GT(Ui::vertices(draw_colour(c.fill)), 0u);
    EXPECT_GT(Ui::vertices(draw_colour(c.border)), 0u);
  }
  // Hovered: the fill x 1.35.
  u.mouse_x = u.mouse_y = 15;
  // Two frames are drawn with the pointer over the button and the colour is read after the second,
  // so a hover that takes effect one frame late still counts.
  u.frame([&] { round_button(t, "b", "mic", "tip", Look::Normal, std::nullopt); });
  u.frame([&] { round_button(t, "b", "mic", "tip", Look::Normal, std::nullopt); });
  EXPECT_GT(Ui::vertices(draw_colour(round_button_colours(t, Look::Normal, true).fill)), 0u);
  // Without this the hover look would carry over into the badge checks.
  u.away();

  // The badge circle (danger) and its text colour only for a non-zero badge.
  for (std::optional<uint32_t> badge : {std::optional<uint32_t>(), std::optional<uint32_t>(0u)}) {
    // Look::Normal matters here: its own colours contain no danger red, so any vertex in that
    // colour must come from the badge.
    u.frame([&] { round_button(t, "b", "chat", "Chat", Look::Normal, badge); });
    EXPECT_EQ(Ui::vertices(draw_colour(t.danger)), 0u);
    EXPECT_EQ(Ui::vertices(draw_colour(kBadgeText)), 0u);
  }
  u.frame([&] { round_button(t, "b", "chat", "Chat", Look::Normal, 12u); });
  EXPECT_GT(Ui::vertices(draw_colour(t.danger)), 0u);
  EXPECT_GT(Ui::vertices(draw_colour(kBadgeText)), 0u);

  for (Tone tone : {Tone::Plain, Tone::Good, Tone::Warn, Tone::Bad}) {
    // The last argument is clickable; it is false here and in the pill_colours call below, so both
    // describe the same state.
    u.frame([&] { pill(t, "p", "signal", "direkt", tone, false); });
    auto c = pill_colours(t, tone, false, false);
    SCOPED_TRACE(int(tone));
    EXPECT_GT(Ui::vertices(draw_colour(c.fill)), 0u);
    EXPECT_GT(Ui::vertices(draw_colour(c.border)), 0u);
  }
  // A clickable plain pill changes on hover; a plain one that is not clickable does not.
  u.mouse_x = 20;
  u.mouse_y = 12;
  // The colours a clickable pill would have under the pointer, used for both halves of the check:
  // absent when the pill is not clickable, present when it is.
  auto hovered = pill_colours(t, Tone::Plain, true, true);
  u.frame([&] { pill(t, "p", std::nullopt, "Text", Tone::Plain, false); });
  EXPECT_EQ(Ui::vertices(draw_colour(hovered.fill)), 0u);
  bool clicked = false;
  u.frame([&] { pill(t, "p", std::nullopt, "Text", Tone::Plain, true); });
  EXPECT_GT(Ui::vertices(draw_colour(hovered.fill)), 0u);
  // A click runs the body over more than one frame and the pill reports it in one of them, so the
  // result is gathered with |= instead of being overwritten by a later frame.
  u.click(20, 12, [&] { clicked |= pill(t, "p", std::nullopt, "Text", Tone::Plain, true).clicked; });
  EXPECT_TRUE(clicked);
}

// A participant who is not host, with camera on, microphone open, one other person and three
// unread lines. Those values decide what the presses below ask for: the camera button has to say
// off, the microphone button muted.
MeetView guest_view() {
  MeetView in;
  in.room = "482-913-770";
  in.connection_text = "direkt verbunden";
  in.camera_on = true;
  in.unread = 3;
  in.tiles.resize(2);
  in.tiles[0].is_self = true;
  return in;
}

// A guest's toolbar drawn each frame, keeping the frame's actions.
struct ToolbarRig {
  MeetView in = guest_view();
  // Outlives the single frame, since the toolbar switches the side bar and similar things directly
  // in here instead of queueing an action.
  MeetWindowState w;
  MeetActions got;
  void draw() {
    // Cleared before each draw, so after a click got holds what the last frame queued. This is how
    // the tests see that an action comes with the frame of the release and is not repeated.
    got.clear();
    leiste::toolbar(in, w, got);
  }
};

TEST(MeetbarToolbar, AVisibleButtonActsInTheSameFrame) {
  Ui u(1280, 720);
  ToolbarRig r;
  // Bound by reference: in, w and got name the rig's own members, so the checks see what draw()
  // changed.
  auto& [in, w, got] = r;
  auto body = [&] { r.draw(); };
  u.frame(body);
  EXPECT_FALSE(ui::find_item("meet.tb.dots"));  // everything fits
  // The number in an item's name is the value of its ToolbarAction: 0 is the microphone, 12 the
  // chat, 15 leaving. An item can be looked up only after a frame has drawn it.
  auto mic = u.centre("meet.tb.0");
  ASSERT_TRUE(mic);
  u.click(mic->x, mic->y, body);  // the action comes with the frame of the release
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<act::SetMuted>(got[0]).muted);

  // The chat button flips the window's switch.
  auto chat = u.centre("meet.tb.12");
  ASSERT_TRUE(chat);
  // Chat queues no action; the press flips side_bar_open in the window state at once.
  u.click(chat->x, chat->y, body);
  EXPECT_TRUE(w.side_bar_open);
  // Priority-0 buttons and the strip's camera mark are there too.
  EXPECT_TRUE(ui::find_item("meet.tb.15"));
  EXPECT_TRUE(ui::find_item("meet.strip.0"));
  EXPECT_TRUE(ui::find_item("meet.tb.people"));
}

// At 200 wide the lower-priority buttons move into the menu behind the dots. The test opens it,
// picks a row and expects the same effect as from the visible button, in the same frame.
TEST(MeetbarToolbar, AnOverflowRowActsAndTheMenuCloses) {
  Ui u(200, 400);
  ToolbarRig r;
  auto& [in, w, got] = r;
  auto body = [&] { r.draw(); };
  const MeetTheme t = MeetTheme::current();
  u.frame(body);
  auto dots = u.centre("meet.tb.dots");
  ASSERT_TRUE(dots);
  EXPECT_TRUE(ui::find_item("meet.tb.0"));   // mic (priority 0) stays
  EXPECT_TRUE(ui::find_item("meet.tb.15"));  // leave stays
  EXPECT_FALSE(ui::find_item("meet.tb.12"));  // chat is hidden
  // The overflow button carries the hidden chat's count.
  EXPECT_GT(Ui::vertices(draw_colour(t.danger), ui::find_item("meet.tb.dots")), 0u);
  u.click(dots->x, dots->y, body);
  u.away();
  // The click opened the menu; this extra frame draws its rows, so that their positions can be
  // looked up.
  u.frame(body);
  auto row = u.centre("meet.menu.tb.12");
  ASSERT_TRUE(row) << "the menu did not open";
  // Opening the menu must not itself perform anything.
  EXPECT_FALSE(w.side_bar_open);
  u.click(row->x, row->y, body);
  EXPECT_TRUE(w.side_bar_open);  // performed in the frame of the press
  EXPECT_EQ(w.side_bar_tab, SidebarTab::Chat);
  u.away();
  // Two frames let the closing take effect. A lookup finds what the latest frame drew, so the
  // row's absence then means the menu is gone.
  u.frame(body);
  u.frame(body);
  EXPECT_FALSE(ui::find_item("meet.menu.tb.12"));  // closed
  // A menu row that queues an action: hand.
  u.click(dots->x, dots->y, body);
  u.away();
  u.frame(body);
  auto hand = u.centre("meet.menu.tb.10");
  ASSERT_TRUE(hand);
  u.click(hand->x, hand->y, body);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::get<act::RaiseHand>(got[0]).raised);
}

// Compares what is drawn with the item list computed from the same facts, once in a window too
// narrow for the buttons and once in one with room for them.
TEST(MeetbarToolbar, ADemoSceneInANarrowAndAWideWindow) {
  for (uint32_t scene : {4u, 12u}) {
    SCOPED_TRACE(scene);
    DemoRecord demo;
    demo_scene(demo, scene);
    auto items = leiste::toolbar_items(leiste::toolbar_facts(demo.input, demo.view));
    for (float width : {480.0f, 1600.0f}) {
      SCOPED_TRACE(width);
      // A new context for each width, so neither an open menu nor item positions carry over from
      // the previous one.
      Ui u(width, 600);
      u.frame([&] {
        MeetActions a;
        leiste::toolbar(demo.input, demo.view, a);
      });
      bool narrow = width < 1000;
      EXPECT_EQ(ui::find_item("meet.tb.dots").has_value(), narrow);
      for (const auto& item : items) {
        bool shown = ui::find_item("meet.tb." + std::to_string(int(item.action))).has_value();
        // In the narrow window the checks ask just for the priority-0 items. Which of the others
        // are hidden depends on text widths and is covered by the layout tests with fixed
        // measures.
        if (item.priority == 0 || !narrow) {
          EXPECT_TRUE(shown) << int(item.action);
        }
      }
      // The strip keeps at least its camera mark, and the participant pill is there.
      EXPECT_TRUE(ui::find_item("meet.strip.0"));
      EXPECT_TRUE(ui::find_item("meet.tb.people"));
    }
  }
}

// Presses the four buttons on both presets. compact_window returns its actions instead of filling
// a list, and flips show through the reference it is given.
TEST(MeetbarCompact, ButtonsReturnTheirActionsAndLeaveIsWhite) {
  for (const char* preset : {"dunkel", "hell"}) {
    SCOPED_TRACE(preset);
    Ui u(320, 480, preset);
    MeetView in = guest_view();
    // With the microphone muted and the camera on, the two buttons have to ask for SetMuted(false)
    // and SetCamera(false).
    in.mic_muted = true;
    MeetPictures pics;
    bool show = true;
    MeetActions got;
    auto body = [&] { got = compact_window(in, pics, show); };
    u.frame(body, false);
    auto leave = ui::find_item("meet.compact.leave");
    ASSERT_TRUE(leave);
    EXPECT_GT(Ui::vertices(IM_COL32(255, 255, 255, 255), leave), 0u);
    // The bar: 34 high at the bottom, four buttons from the centre - 64 in steps of 34.
    auto mic = ui::find_item("meet.compact.mic");
    ASSERT_TRUE(mic);
    // In a 320 x 480 window the microphone button starts at x 96 and y 450, and leaving, three
    // steps further, at x 198.
    EXPECT_FLOAT_EQ(mic->x0, 160 - 64);
    EXPECT_FLOAT_EQ(leave->x0, 160 - 64 + 3 * 34);
    EXPECT_FLOAT_EQ(mic->y0, 480 - 34 + 4);

    struct {
      const char* item;
      int kind;  // 0 SetMuted(false), 1 SetCamera(false), 2 none, 3 Leave
    } presses[] = {{"meet.compact.mic", 0}, {"meet.compact.cam", 1}, {"meet.compact.eye", 2}, {"meet.compact.leave", 3}};
    for (auto p : presses) {
      u.frame(body, false);
      auto c = u.centre(p.item);
      ASSERT_TRUE(c) << p.item;
      bool before = show;
      // got is replaced on each frame, so the actions of the whole click are collected here. A
      // size of 1 then also proves that one click acts once.
      MeetActions all;
      u.click(c->x, c->y, [&] {
        body();
        all.insert(all.end(), got.begin(), got.end());
      }, false);
      u.away();
      switch (p.kind) {
        case 0:
          ASSERT_EQ(all.size(), 1u);
          EXPECT_FALSE(std::get<act::SetMuted>(all[0]).muted);
          break;
        case 1:
          ASSERT_EQ(all.size(), 1u);
          EXPECT_FALSE(std::get<act::SetCamera>(all[0]).on);
          break;
        case 2:
          EXPECT_TRUE(all.empty());
          // The eye button changes the caller's show flag and queues nothing, so it is compared
          // with the value from before the click.
          EXPECT_NE(show, before);
          break;
        case 3:
          ASSERT_EQ(all.size(), 1u);
          EXPECT_TRUE(std::holds_alternative<act::Leave>(all[0]));
          break;
      }
    }
  }
}

// The own tile is alone and show is false, so there is no tile to draw and the guest's card stands
// by itself; its buttons still have to work.
TEST(MeetbarCompact, CardButtonsAndNobodyElse) {
  Ui u(320, 480);
  MeetView in;
  in.tiles.resize(1);
  in.tiles[0].is_self = true;
  in.waiting = {{21, "Gast"}};
  MeetPictures pics;
  bool show = false;
  MeetActions got;
  auto body = [&] { got = compact_window(in, pics, show); };
  u.frame(body, false);
  auto allow = u.centre("meet.compact.allow0");
  ASSERT_TRUE(allow);
  MeetActions all;
  u.click(allow->x, allow->y, [&] {
    body();
    all.insert(all.end(), got.begin(), got.end());
  }, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<act::Admit>(all[0]).number, 21u);
  // Admitting returns an action and leaves the view as it was, so the card is still there and can
  // be declined in the second half.
  all.clear();
  u.frame(body, false);
  auto decline = u.centre("meet.compact.decline0");
  ASSERT_TRUE(decline);
  u.click(decline->x, decline->y, [&] {
    body();
    all.insert(all.end(), got.begin(), got.end());
  }, false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<act::Deny>(all[0]).number, 21u);
}

// Runs each button of the pre-join screen, with the connecting flag on or off, and collects the
// codes it returns. Join must be ignored while a connection is being made, but going back must
// remain possible.
TEST(MeetbarPreJoin, JoinDoesNothingWhileConnectingButBackWorks) {
  Ui u(1280, 1000);
  PreJoin pj;
  pj.room = "482";
  pj.camera_on = true;
  pj.microphone_on = true;
  pj.devices_listed = true;
  std::vector<std::chrono::milliseconds> repaints;
  RepaintFn repaint = [&](std::chrono::milliseconds d) { repaints.push_back(d); };
  uint8_t result = kNothing;
  std::vector<uint8_t> results;
  auto body = [&] {
    result = prejoin_screen(repaint, pj, nullptr);
    // Gathered over the frames of a click, since the frames without a press return kNothing and
    // would hide the code.
    if (result != kNothing) results.push_back(result);
  };
  u.frame(body, false);
  auto card = ui::find_item("meet.prejoin.card");
  ASSERT_TRUE(card);
  EXPECT_FLOAT_EQ(card->x1 - card->x0, 600);
  // Centred: (1280 - 600) / 2 = 340.
  EXPECT_FLOAT_EQ(card->x0, 340);
  auto preview = ui::find_item("meet.prejoin.preview");
  ASSERT_TRUE(preview);
  // The card less 20 on each side, 600 - 40 = 560, and 16:9 of that is 315.
  EXPECT_FLOAT_EQ(preview->x1 - preview->x0, 560);
  EXPECT_FLOAT_EQ(preview->y1 - preview->y0, 315);
  // An idle screen asks for no repaint; the requests expected at the end come from the connecting
  // cases.
  EXPECT_TRUE(repaints.empty());

  struct {
    const char* item;
    bool connecting;
    uint8_t want;
  } cases[] = {{"meet.prejoin.join", false, kJoin},
               {"meet.prejoin.join", true, kNothing},
               {"meet.prejoin.back", true, kBack},
               {"meet.prejoin.back", false, kBack},
               {"meet.prejoin.mic", false, kToggleMic},
               {"meet.prejoin.cam", false, kToggleCamera}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.item << " connecting " << c.connecting);
    pj.connecting = c.connecting;
    u.away();
    // Draws the button in its new state with the pointer elsewhere, so the position is current and
    // the press starts from a neutral state.
    u.frame(body, false);
    auto at = u.centre(c.item);
    ASSERT_TRUE(at);
    results.clear();
    u.click(at->x, at->y, body, false);
    if (c.want == kNothing) {
      EXPECT_TRUE(results.empty());
    } else {
      EXPECT_EQ(results, (std::vector<uint8_t>{c.want}));
    }
  }
  // The screen never changes the two flags itself; connecting asks for a repaint every 60 ms.
  EXPECT_TRUE(pj.camera_on && pj.microphone_on);
  ASSERT_FALSE(repaints.empty());
  EXPECT_EQ(repaints.back(), std::chrono::milliseconds(60));
}

// In the meeting window's default size (and a smaller and a larger one) every button of
// the pre-join and waiting screens lies inside the window, with a status line under the
// device pickers too: nobody has to find out that the screen scrolls.
TEST(MeetbarPreJoin, EveryButtonIsInsideTheWindowWithoutScrolling) {
  for (auto [w, h] : {std::pair{920, 600}, std::pair{800, 560}, std::pair{1280, 720}}) {
    for (bool status : {false, true}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << (status ? " with a status line" : ""));
      Ui u(w, h);
      PreJoin pj;
      pj.room = "482";
      pj.camera_on = pj.microphone_on = true;
      // Status text and listed devices alternate, so the status line is checked in the state in
      // which the pickers have no devices yet.
      pj.devices_listed = !status;
      if (status) pj.status = "Kein Mikrofon: PulseAudio connect failed: no answer from the sound server within 5 s";
      // Positions are read after the third frame, when sizes that depend on an earlier frame have
      // settled. The repaint function is empty, so the screen must manage without one.
      for (int i = 0; i < 3; ++i) u.frame([&] { prejoin_screen({}, pj, nullptr); }, false);
      for (const char* item : {"meet.prejoin.mic", "meet.prejoin.cam", "meet.prejoin.name", "meet.prejoin.join",
                               "meet.prejoin.back"}) {
        auto r = ui::find_item(item);
        ASSERT_TRUE(r) << item;
        EXPECT_GE(r->y0, 0) << item;
        EXPECT_LE(r->y1, float(h)) << item;
      }
      auto preview = ui::find_item("meet.prejoin.preview");
      ASSERT_TRUE(preview);
      EXPECT_GE(preview->y1 - preview->y0, 120) << "the preview keeps a useful size";
      // The waiting screen asks for repaints whenever it is drawn, so with an empty repaint
      // function it has to check before calling. The status is empty in one pass and long in the
      // other.
      for (int i = 0; i < 3; ++i) u.frame([&] { waiting_screen({}, "Wochenbesprechung", pj.status); }, false);
      auto cancel = ui::find_item("meet.waiting.cancel");
      ASSERT_TRUE(cancel);
      EXPECT_LE(cancel->y1, float(h));
    }
  }
}

// Card place, the steady repaint and the result of the cancel button, with a blank title and no
// status text.
TEST(MeetbarWaiting, CancelAndTheCardPlace) {
  Ui u(1280, 300);
  std::vector<std::chrono::milliseconds> repaints;
  RepaintFn repaint = [&](std::chrono::milliseconds d) { repaints.push_back(d); };
  std::vector<uint8_t> results;
  auto body = [&] {
    if (uint8_t r = waiting_screen(repaint, "  ", ""); r != 0) results.push_back(r);
  };
  u.frame(body, false);
  auto card = ui::find_item("meet.waiting.card");
  ASSERT_TRUE(card);
  // The same numbers as waiting_top_space(300) and waiting_card_width give in the logic tests,
  // here measured on the drawn card.
  EXPECT_FLOAT_EQ(card->y0, 30);
  EXPECT_FLOAT_EQ(card->x1 - card->x0, 420);
  ASSERT_FALSE(repaints.empty());
  // The dots move all the time, so a 20 ms repaint is asked for without any press.
  EXPECT_EQ(repaints.back(), std::chrono::milliseconds(20));
  EXPECT_TRUE(results.empty());
  auto cancel = u.centre("meet.waiting.cancel");
  ASSERT_TRUE(cancel);
  u.click(cancel->x, cancel->y, body, false);
  EXPECT_EQ(results, (std::vector<uint8_t>{1}));
}

// Names, titles, rooms and chat lines come from other participants.
TEST(MeetbarBadInput, HostileRecordsDrawWithoutACrash) {
  std::string huge(100000, 'W');
  // Bytes that cannot occur in UTF-8 and sequences cut off in the middle, one of them at the very
  // end, where a careless decoder would read past the string.
  std::string bad_utf8 = "\xff\xfe\xc3(\xe2\x82 name \xf0\x9f";
  const char raw_controls[] = "a\0b\r\n\t\x1b[31m\x7f";
  // The length is given explicitly because the text has a zero byte after its first letter; built
  // from the pointer alone it would be just "a". The - 1 drops the closing zero.
  std::string controls(raw_controls, sizeof raw_controls - 1);
  std::string combining;
  // Each round adds one visible letter made of three code points and five bytes, so bytes,
  // characters and what is seen differ widely.
  for (int i = 0; i < 2000; ++i) combining += "e\xcc\x81\xcc\x88";
  const std::string texts[] = {huge, bad_utf8, controls, combining};

  for (const std::string& s : texts) {
    SCOPED_TRACE(s.substr(0, 12));
    MeetView in;
    in.title = s;
    in.room = s;
    in.connection_text = s;
    in.extra_status = s;
    in.host = true;
    in.unread = std::numeric_limits<uint32_t>::max();
    in.tiles.resize(3000);
    for (size_t k = 0; k < in.tiles.size(); ++k) {
      // Four tiles carry the full text and the rest at most 300 bytes; 3000 copies of the
      // 100000-byte text would take 300 MB.
      in.tiles[k].name = k < 4 ? s : s.substr(0, 300);
      in.tiles[k].number = k;
    }
    in.tiles[0].is_self = true;
    in.control_holders = {{1, s}, {2, s}};
    in.control_requests = {{1, s}, {2, s}};
    in.waiting = {{3, s}};
    in.chat = {{s, s, 2, false, DeliveryState::Delivered}};
    in.control_offer = ControlOffer{s, s};
    in.echo_status = EchoStatus{s, 3, 0};

    // Cards are shortened by characters.
    auto cards = compact_cards(in);
    // Two control requests and one waiting person already fill the three cards, so the unread chat
    // line gets none.
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_LE(char_count(cards[0].text), 18 + char_count(" möchte steuern"));
    // Badges read "9+".
    auto items = leiste::toolbar_items(leiste::toolbar_facts(in, MeetWindowState{}));
    for (const auto& i : items) {
      // The chat's unread count is the largest uint32_t and must come out as "9+"; a small count
      // such as the two control holders is passed over.
      if (i.badge && *i.badge >= 10) {
        EXPECT_EQ(badge_text(*i.badge), "9+");
      }
    }
    // Strip elements that do not fit are left out.
    auto placed = info_strip_layout(600, strip_facts(in, MeetWindowState{}), FixedAdvanceMeasure(0.5f));
    // The 0.01 allows for rounding in the float sums.
    for (const auto& e : placed) EXPECT_LE(e.x + e.width, 600 + 0.01f);
    // Titles drawn on the cards are held to a length a card can show.
    EXPECT_LE(char_count(prejoin_title_line(s, s)), 2 * kShownTitleChars + 20);
    // Tiles stop at the limit.
    EXPECT_LE(compact_tile_rects(0, 320, 0, 446, in.tiles.size()).size(), 10u);

    for (auto [w, h] : {std::pair{1280.0f, 720.0f}, std::pair{320.0f, 200.0f}}) {
      Ui u(w, h);
      MeetWindowState state;
      // The echo pill is due once the notice is dismissed, so this brings it into the strip as
      // well.
      state.echo_notice_hidden = true;
      bool show = true;
      MeetPictures pics;
      PreJoin pj;
      pj.title = s;
      pj.room = s;
      pj.name = s;
      pj.status = s;
      pj.microphones = {s};
      pj.cameras = {s};
      // An infinite level would give an endless bar if the width were not held to the space there
      // is.
      pj.level = std::numeric_limits<float>::infinity();
      // The second round runs in the same context and state, so it meets what the first one left
      // behind.
      for (int f = 0; f < 2; ++f) {
        u.frame([&] {
          MeetActions a;
          leiste::toolbar(in, state, MeetTheme::current(), a);
        });
        // Hover the revoke button (its tooltip names the granted people) and open the menu.
        if (auto revoke = u.centre("meet.tb.4")) {
          u.mouse_x = revoke->x;
          u.mouse_y = revoke->y;
        }
        u.frame([&] {
          MeetActions a;
          leiste::toolbar(in, state, a);
        });
        // The dots exist only if some button did not fit, so the click is optional.
        if (auto dots = u.centre("meet.tb.dots")) {
          u.click(dots->x, dots->y, [&] {
            MeetActions a;
            leiste::toolbar(in, state, a);
          });
        }
        u.away();
        u.frame([&] { compact_window(in, pics, show); }, false);
        u.frame([&] { prejoin_screen({}, pj, nullptr); }, false);
        u.frame([&] { waiting_screen({}, s, s); }, false);
      }
    }
  }
}

}  // namespace
