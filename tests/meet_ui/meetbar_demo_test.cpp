// The demo scenes against their table: participants and their marks, the
// sample input, each scene's window switches; and label_tr.
#include <gtest/gtest.h>

#include "app/i18n.hpp"
#include "meet/ui/demo_scene.hpp"

namespace {

using namespace meetwindow;

// Hands back a new record for each call, filled by demo_scene from a default DemoRecord. The tests
// can hold several scenes side by side and compare them without one changing another.
DemoRecord scene(uint32_t n) {
  DemoRecord r;
  demo_scene(r, n);
  return r;
}

TEST(DemoScenes, TableOfScenes) {
  struct Row {
    uint32_t scene;
    const char* title;
    size_t people;
    bool shared;
    bool side_open;
    SidebarTab tab;
    uint8_t layout;
    bool settings, picker;
    float zoom;
  } rows[] = {
      {0, "allein", 1, false, false, SidebarTab::Chat, 0, false, false, 1},
      {1, "zu zweit", 2, false, false, SidebarTab::Chat, 0, false, false, 1},
      {2, "zu viert mit Chat", 4, false, true, SidebarTab::Chat, 0, false, false, 1},
      {3, "sechs Leute, Liste offen", 6, false, true, SidebarTab::People, 0, false, false, 1},
      {4, "Bildschirm geteilt, Kameras rechts", 4, true, false, SidebarTab::Chat, 0, false, false, 1},
      {5, "Bildschirm geteilt, Kameras unten", 4, true, true, SidebarTab::Chat, 1, false, false, 1},
      {6, "Bildschirm allein gross", 4, true, false, SidebarTab::Chat, 2, false, false, 1},
      {7, "Info-Reiter, schmales Fenster", 5, false, true, SidebarTab::Info, 0, false, false, 1},
      {8, "Einstellungen offen", 3, false, false, SidebarTab::Chat, 0, true, false, 1},
      {9, "Bildschirm hineingezoomt", 3, true, false, SidebarTab::Chat, 0, false, false, 2.5f},
      {10, "Bildschirm scharf gezoomt", 3, true, false, SidebarTab::Chat, 0, false, false, 2.5f},
      {11, "Bildschirmauswahl offen", 2, false, false, SidebarTab::Chat, 0, false, true, 1},
      {12, "Fernsteuerung im Meeting (ich steuere)", 3, false, false, SidebarTab::Chat, 0, false, false, 1},
  };
  // Each row is compared field by field with EXPECT, so one wrong value does not hide the others;
  // the trace puts the scene number next to any failure in the loop.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scene);
    auto r = scene(row.scene);
    EXPECT_EQ(r.title, row.title);
    EXPECT_EQ(r.input.tiles.size(), row.people);
    EXPECT_EQ(r.input.sharing, row.shared);
    EXPECT_EQ(r.view.side_bar_open, row.side_open);
    EXPECT_EQ(r.view.side_bar_tab, row.tab);
    EXPECT_EQ(r.view.share_layout, row.layout);
    EXPECT_EQ(r.view.settings_open, row.settings);
    EXPECT_EQ(r.view.share_picker_open, row.picker);
    EXPECT_FLOAT_EQ(r.view.zoom, row.zoom);
    // Kept from a fresh view in every scene.
    EXPECT_TRUE(r.view.show_self);
    EXPECT_TRUE(r.view.sharp_requested);
    EXPECT_EQ(r.view.visible, (Rect{0, 0, 1, 1}));
    // The same in every scene.
    EXPECT_EQ(r.input.unread, 3u);
    // The typing person is the third demo name even in scene 0, which has a single tile, so the
    // typing list is not tied to who is present.
    EXPECT_EQ(r.input.typing, (std::vector<std::string>{std::string(demo_names()[2])}));
    EXPECT_EQ(r.input.room, "482-913-770");
    EXPECT_TRUE(r.input.host);
    // Scene 3 alone has the waiting room switched on; its waiting guest is checked in the
    // participants test.
    EXPECT_EQ(r.input.waiting_room_on, row.scene == 3);
  }
  // Scenes 9 and 10 share the zoom of 2.5 and differ in focus, focus_mode and region. A copy of
  // scene 9 that forgot the region would pass the table above and fail here.
  auto z = scene(9);
  EXPECT_EQ(z.view.focus, (Point{0.62f, 0.41f}));
  EXPECT_EQ(z.view.focus_mode, 1);
  EXPECT_FALSE(z.input.region);
  auto sharp = scene(10);
  EXPECT_EQ(sharp.view.focus, (Point{0.67f, 0.46f}));
  EXPECT_EQ(sharp.view.focus_mode, 2);
  ASSERT_TRUE(sharp.input.region);
  // The region matches the zoomed view: at zoom 2.5 a side of 1 / 2.5 = 0.40 is visible, and its
  // centre is 0.47 + 0.20 = 0.67 across and 0.26 + 0.20 = 0.46 down, which is the focus expected
  // above. Change zoom, focus and region together.
  EXPECT_FLOAT_EQ(sharp.input.region->x0, 0.47f);
  EXPECT_FLOAT_EQ(sharp.input.region->y0, 0.26f);
  EXPECT_FLOAT_EQ(sharp.input.region->w(), 0.40f);
  EXPECT_FLOAT_EQ(sharp.input.region->h(), 0.40f);
  EXPECT_EQ(scene(0).view.focus, (Point{0.5f, 0.5f}));
}

// Goes through the sample people by position. The marks are spread over them so that camera off,
// raised hand and muted each appear on a tile without the other two.
TEST(DemoScenes, SampleParticipantsAndTheirMarks) {
  auto alone = scene(0);
  // ASSERT rather than EXPECT, because the next lines index the tiles and must not run on an empty
  // list.
  ASSERT_EQ(alone.input.tiles.size(), 1u);
  EXPECT_TRUE(alone.input.tiles[0].is_self);
  EXPECT_TRUE(alone.input.tiles[0].host);
  EXPECT_EQ(alone.input.tiles[0].number, 1u);

  auto two = scene(1).input.tiles;
  EXPECT_EQ(two[1].number, 2u);
  EXPECT_EQ(two[1].vnid, "497628420");
  // Muted and speaking are set on the same tile, so the two marks are independent and drawing code
  // has to cope with both at once.
  EXPECT_TRUE(two[1].muted && two[1].speaking);
  EXPECT_FALSE(two[1].is_self || two[1].host);

  auto six = scene(3);
  // A reference into six, which therefore has to stay a named variable for the rest of the test.
  const auto& t = six.input.tiles;
  ASSERT_EQ(t.size(), 6u);
  EXPECT_TRUE(t[2].camera_off && t[2].controllable);
  EXPECT_FALSE(t[2].muted || t[2].hand);
  EXPECT_TRUE(t[3].hand);
  EXPECT_FALSE(t[3].muted || t[3].camera_off || t[3].controllable);
  EXPECT_TRUE(t[4].muted);
  EXPECT_FALSE(t[4].hand || t[4].camera_off);
  EXPECT_FALSE(t[5].muted || t[5].hand || t[5].camera_off || t[5].controllable || t[5].speaking || t[5].host);
  // Participant numbers start at 1 while tiles and names are indexed from 0: tile 0 has number 1,
  // tile 5 has number 6.
  for (size_t k = 0; k < t.size(); ++k) {
    EXPECT_EQ(t[k].number, k + 1);
    EXPECT_EQ(t[k].name, demo_names()[k]);
  }
  ASSERT_EQ(six.input.waiting.size(), 1u);
  // The waiting guest's number 90 lies outside the tiles' 1 to 6, so a mix-up between waiting
  // people and participants would show.
  EXPECT_EQ(six.input.waiting[0].number, 90u);
  EXPECT_EQ(six.input.waiting[0].name, "Gast am Handy");
  EXPECT_TRUE(scene(2).input.waiting.empty());

  // Six different names.
  for (size_t a = 0; a < 6; ++a)
    for (size_t b = a + 1; b < 6; ++b) EXPECT_NE(demo_names()[a], demo_names()[b]);
}

// Checks the sample values of scene 4, which shares a screen, and then with scene 1 that the
// share-related ones are absent without a screen.
TEST(DemoScenes, SampleInputFields) {
  auto in = scene(4).input;
  EXPECT_EQ(in.background.kind, 0u);
  EXPECT_EQ(in.title, "Wochenbesprechung");
  EXPECT_EQ(in.connection_text, "direkt verbunden");
  EXPECT_EQ(in.extra_status, "742 kbit/s");
  ASSERT_EQ(in.chat.size(), 3u);
  // Copied into strings so that the expected chat texts can be put together with +.
  std::string first(demo_names()[0]), second(demo_names()[1]);
  // A chat line with an empty sender and from 0 is a notice about the room and not something a
  // person wrote; the name stands inside its text.
  EXPECT_EQ(in.chat[0].sender, "");
  EXPECT_EQ(in.chat[0].from, 0u);
  EXPECT_EQ(in.chat[0].text, second + " ist dazugekommen");
  EXPECT_EQ(in.chat[1].sender, second);
  // The value 2 is the participant number of the second person, not the index 1.
  EXPECT_EQ(in.chat[1].from, 2u);
  EXPECT_EQ(in.chat[2].sender, first);
  EXPECT_TRUE(in.chat[2].own);
  EXPECT_FALSE(in.chat[0].own || in.chat[1].own);
  for (const auto& c : in.chat) EXPECT_EQ(c.state, DeliveryState::Delivered);
  EXPECT_EQ(in.info_lines.size(), 4u);
  EXPECT_EQ(in.info_lines[3], "Ton: 1204 raus / 3611 rein · Bild: 890 raus / 2670 rein");
  ASSERT_EQ(in.shares.size(), 1u);
  EXPECT_EQ(in.shares[0].number, 1u);
  EXPECT_EQ(in.shares[0].label, first);
  ASSERT_EQ(in.screens.size(), 2u);
  EXPECT_EQ(in.screens[0].name, "Surface Panel");
  EXPECT_EQ(in.screens[0].width, 2496u);
  EXPECT_EQ(in.screens[1].height, 1440u);
  EXPECT_TRUE(in.windows.empty());
  EXPECT_EQ(in.camera_line, "960×540 · 24 fps · 650 kbit/s (max 700)");
  ASSERT_TRUE(in.echo_status);
  // Both Windows cancellers failed where auto was asked for: Brenvik runs.
  EXPECT_EQ(in.echo_status->active, 3);
  EXPECT_EQ(in.echo_status->requested, 0);
  EXPECT_EQ(in.camera_choice, 1u);
  EXPECT_EQ(in.microphone_choice, 0u);
  ASSERT_TRUE(in.pointer);
  EXPECT_EQ(*in.pointer, (Point{0.62f, 0.41f}));
  EXPECT_FLOAT_EQ(in.microphone_level, 0.004f);
  EXPECT_FLOAT_EQ(in.own_level, 0.2f);
  // Flags are joined into one expectation per expected value; a failure says that one of the group
  // is wrong, not which.
  EXPECT_TRUE(in.crop_capable && in.share_frame && in.noise_gate && in.gate_open && in.control_offered);
  EXPECT_FALSE(in.control_live || in.request_pending || in.can_request_control || in.in_waiting_room);
  EXPECT_FALSE(in.connecting || in.end_to_end || in.avatar_on || in.mic_muted || in.hand_up);
  EXPECT_TRUE(in.camera_on);
  EXPECT_EQ(in.avatar_look, (AvatarLook{0, 0, 1, 2, 0, 0, 0}));
  EXPECT_EQ(in.path_tone, 1);
  EXPECT_EQ(in.noise_gate_level, 45);
  // Both are empty although control_offered is true above: that flag does not imply that either
  // record is filled.
  EXPECT_FALSE(in.control);
  EXPECT_FALSE(in.control_offer);

  auto plain = scene(1).input;
  EXPECT_TRUE(plain.shares.empty());
  EXPECT_FALSE(plain.pointer);
  EXPECT_FALSE(plain.crop_capable);
}

TEST(DemoScenes, ScreenScenesShareTheirInputAndLaterNumbersGiveSceneSeven) {
  // Lists are compared by length alone, while sharing, pointer and region are compared by value.
  // That tells the scenes apart without needing equality on every record type.
  auto same_input = [](const MeetView& a, const MeetView& b) {
    return a.tiles.size() == b.tiles.size() && a.shares.size() == b.shares.size() && a.sharing == b.sharing &&
           a.pointer == b.pointer && a.region == b.region && a.chat.size() == b.chat.size() &&
           a.waiting.size() == b.waiting.size();
  };
  EXPECT_TRUE(same_input(scene(4).input, scene(5).input));
  EXPECT_TRUE(same_input(scene(4).input, scene(6).input));
  // The first number past the table, one in the middle and the largest uint32_t: each has to give
  // scene 7 rather than an empty record.
  for (uint32_t n : {13u, 200u, 4294967295u}) {
    auto r = scene(n);
    auto seven = scene(7);
    EXPECT_EQ(r.title, seven.title) << n;
    EXPECT_TRUE(same_input(r.input, seven.input)) << n;
    EXPECT_EQ(r.view.side_bar_tab, SidebarTab::Info);
  }

  // In scene 12 the shared screen belongs to participant 2, so shares has an entry although the
  // own sharing flag is false. Code that takes one for the other would go wrong here.
  auto ctl = scene(12).input;
  ASSERT_EQ(ctl.shares.size(), 1u);
  EXPECT_EQ(ctl.shares[0].number, 2u);
  EXPECT_EQ(ctl.shares[0].label, demo_names()[1]);
  ASSERT_TRUE(ctl.control);
  EXPECT_EQ(ctl.control->label, demo_names()[1]);
  EXPECT_EQ(ctl.control->note, "");
  EXPECT_EQ(ctl.control->number, 2u);
  EXPECT_TRUE(ctl.control->live);
  EXPECT_FALSE(ctl.sharing);
  EXPECT_TRUE(ctl.pointer);
  EXPECT_TRUE(ctl.crop_capable);
}

// The count is held to 1 to 6: 0 gives one tile and 99 gives six. The second call reuses the same
// view and still ends at six, so the tiles are replaced and not added to the first one.
TEST(DemoScenes, DemoRoomHoldsTheCountToItsRange) {
  MeetView v;
  demo_room(v, demo_names(), 0, false, false);
  EXPECT_EQ(v.tiles.size(), 1u);
  demo_room(v, demo_names(), 99, true, true);
  EXPECT_EQ(v.tiles.size(), 6u);
  EXPECT_TRUE(v.waiting_room_on);
}

// The language is a global setting, so German has to be restored before the test ends. Nothing
// between the two switches can abort the test, as EXPECT carries on after a failure.
TEST(LabelTr, FirstPlaceholderFilled) {
  EXPECT_EQ(label_tr("pwask.title", "123 456 789"), "Mit 123 456 789 verbinden");
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(label_tr("pwask.title", "123 456 789"), "Connect to 123 456 789");
  i18n::set_language(i18n::kGerman);
  // An unknown key serves as its own text, and a placeholder in it is still filled.
  EXPECT_EQ(label_tr("no.such.{}.key", "x"), "no.such.x.key");
  EXPECT_EQ(label_tr("no.such.key", "x"), "no.such.key");
  // The inserted value is not searched again: a participant who is called "{}" appears as written.
  EXPECT_EQ(label_tr("pwask.title", "{}"), "Mit {} verbinden");
}

}  // namespace
