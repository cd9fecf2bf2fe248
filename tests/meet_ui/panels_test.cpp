// The panels of the meeting window in a toolkit context without a window: side bar,
// chat, notices, settings, share picker, avatar editor, background tiles and the
// expired-link card; their actions, texts in both languages and colour roles.
#include "meet/ui/expired_link.hpp"
#include "meet/ui/settings.hpp"
#include "tests/meet_ui/harness.hpp"
#include "gui/toolkit.hpp"

namespace meettest {
namespace {

bool has(const std::vector<std::string>& texts, const std::string& t) {
  for (const auto& s : texts)
    if (s == t) return true;
  return false;
}

mw::MeetView room(bool host) {
  mw::MeetView v;
  v.host = host;
  auto me = person(1, "Ich Selbst", true);
  me.host = host;
  auto with_number = person(2, "Berta Beispiel");
  with_number.vnid = "123456789";
  auto offered = person(3, "Carla Contra");
  offered.controllable = true;
  auto plain = person(4, "Dora Dumm");
  plain.muted = plain.hand = plain.camera_off = true;
  v.tiles = {me, with_number, offered, plain};
  return v;
}

TEST_F(Gui, PeopleCardsOfferWhatTheRowAllows) {
  state_.side_bar_open = true;
  state_.side_bar_tab = mw::SidebarTab::People;
  auto v = room(true);
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, "Ich Selbst (du)"));
  EXPECT_TRUE(has(texts, "Im Raum (4)"));
  EXPECT_EQ(button_count("steuern"), 1u);  // the row with a device number
  EXPECT_EQ(button_count("fern"), 1u);     // the row that offers in-meeting control
  EXPECT_EQ(button_count("stumm"), 3u);    // every row but the own one
  EXPECT_EQ(button_count("raus"), 3u);
  auto acts = click(v, "steuern");
  auto now = of_kind<mw::act::ControlNow>(acts);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].vnid, "123456789");
  EXPECT_EQ(now[0].name, "Berta Beispiel");
  auto req = of_kind<mw::act::RequestControlOf>(click(v, "fern"));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].number, 3u);
  auto mute = of_kind<mw::act::MuteParticipant>(click(v, "stumm", 2));
  ASSERT_EQ(mute.size(), 1u);
  EXPECT_EQ(mute[0].number, 4u);
  auto kick = of_kind<mw::act::Kick>(click(v, "raus", 0));
  ASSERT_EQ(kick.size(), 1u);
  EXPECT_EQ(kick[0].number, 2u);
  auto wr = of_kind<mw::act::SetWaitingRoom>(click(v, "warteraum"));
  ASSERT_EQ(wr.size(), 1u);
  EXPECT_TRUE(wr[0].on);
  // Not the host: no moderation and no waiting-room switch.
  v = room(false);
  frame(v);
  EXPECT_EQ(button_count("stumm"), 0u);
  EXPECT_EQ(button_count("warteraum"), 0u);
  EXPECT_EQ(button_count("steuern"), 1u);
}

TEST_F(Gui, WaitingRoomCardsAndLobbyNotices) {
  state_.side_bar_open = true;
  state_.side_bar_tab = mw::SidebarTab::People;
  auto v = room(true);
  auto texts = frame(v);
  EXPECT_FALSE(has(texts, "Wartet vor der Tür"));
  v.waiting = {{7, std::string(40, 'g')}, {8, "Zweiter Gast"}};
  texts = frame(v);
  EXPECT_TRUE(has(texts, "Wartet vor der Tür"));
  EXPECT_TRUE(has(texts, std::string(27, 'g') + "… möchte beitreten"));
  // Notices come first in the frame: the first "einlassen" is the notice of the first guest.
  auto admit = of_kind<mw::act::Admit>(click(v, "einlassen", 1));
  ASSERT_EQ(admit.size(), 1u);
  EXPECT_EQ(admit[0].number, 8u);
  auto deny = of_kind<mw::act::Deny>(click(v, "ablehnen", 0));
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_EQ(deny[0].number, 7u);
  EXPECT_EQ(of_kind<mw::act::AdmitAll>(click(v, "alle_einlassen")).size(), 1u);
  // Five waiting: the summary's "Ansehen" opens the people tab.
  for (uint64_t i = 0; i < 3; ++i) v.waiting.push_back({20 + i, "Gast"});
  state_.side_bar_open = false;
  state_.side_bar_tab = mw::SidebarTab::Chat;
  click(v, "ansehen");
  EXPECT_TRUE(state_.side_bar_open);
  EXPECT_EQ(state_.side_bar_tab, mw::SidebarTab::People);
}

TEST_F(Gui, TabsAndInfoLines) {
  state_.side_bar_open = true;
  auto v = room(false);
  v.info_lines = {"Meine Nummer: 1", "Ton: 1 raus"};
  click(v, "tab:Info");
  EXPECT_EQ(state_.side_bar_tab, mw::SidebarTab::Info);
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, "Meine Nummer: 1"));
  EXPECT_TRUE(has(texts, "Info"));
  click(v, "tab:Leute");
  EXPECT_EQ(state_.side_bar_tab, mw::SidebarTab::People);
  click(v, "close_side");
  EXPECT_FALSE(state_.side_bar_open);
}

TEST_F(Gui, ChatTypingAndSending) {
  state_.side_bar_open = true;
  auto v = room(false);
  ImGuiIO& io = ImGui::GetIO();
  state_.refocus_chat = true;
  frame(v);
  frame(v);
  // First character: one Typing(true); more characters: nothing more.
  io.AddInputCharacter('H');
  frame(v);
  auto typing = of_kind<mw::act::Typing>(actions_);
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_TRUE(typing[0].on);
  io.AddInputCharacter('i');
  frame(v);
  EXPECT_TRUE(of_kind<mw::act::Typing>(actions_).empty());
  io.AddInputCharacter(' ');
  frame(v);
  // Enter sends the trimmed text, empties the field and keeps the keyboard in it.
  io.KeysDown[257] = true;
  frame(v);
  io.KeysDown[257] = false;
  auto sent = of_kind<mw::act::SendChat>(actions_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Hi");
  EXPECT_EQ(state_.chat_draft, "");
  EXPECT_FALSE(state_.typing_sent);
  EXPECT_TRUE(of_kind<mw::act::Typing>(actions_).empty());
  frame(v);
  frame(v);
  const ImGuiID field = GImGui->ActiveId;
  EXPECT_NE(field, 0u);
  io.AddInputCharacter('x');
  frame(v);
  EXPECT_EQ(state_.chat_draft, "x");
  // Blanks only: no typing state, Enter and the button send nothing and the blanks stay.
  ImGui::ClearActiveID();  // the field holds its own copy while it is being edited
  frame(v);
  state_.chat_draft = "   ";
  state_.typing_sent = false;
  frame(v);
  EXPECT_TRUE(of_kind<mw::act::Typing>(actions_).empty());
  auto acts = click(v, "send");
  EXPECT_TRUE(of_kind<mw::act::SendChat>(acts).empty());
  EXPECT_EQ(state_.chat_draft, "   ");
  // The button sends too and empties the field.
  state_.chat_draft = "  Tschüss ";
  acts = click(v, "send");
  sent = of_kind<mw::act::SendChat>(acts);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text, "Tschüss");
  EXPECT_EQ(state_.chat_draft, "");
}

TEST_F(Gui, ChatLinesByDeliveryState) {
  state_.side_bar_open = true;
  auto v = room(false);
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, "Noch keine Nachrichten."));
  v.chat = {{"", "Berta ist da", 0, false, mw::DeliveryState::Delivered},
            {"Ich", "unterwegs", 1, true, mw::DeliveryState::Sending},
            {"Ich", "hängt", 1, true, mw::DeliveryState::NotDelivered},
            {"Berta", "angekommen", 2, false, mw::DeliveryState::Delivered}};
  v.typing = {"Berta", "Carla"};
  texts = frame(v);
  for (const char* t : {"Berta ist da", "unterwegs", "wird gesendet …", "noch nicht zugestellt …", "angekommen",
                        "Berta, Carla schreibt …"})
    EXPECT_TRUE(has(texts, t)) << t;
  // The pending text is drawn in the secondary colour, the delivered one in the text colour,
  // the "not delivered" note in the warning colour.
  const auto c = mw::current_colors();
  EXPECT_GT(vertices_in(ui::u32(c.warning)), 0);
  i18n::set_language(i18n::kEnglish);
  texts = frame(v);
  for (const char* t : {"sending …", "not delivered yet …"}) EXPECT_TRUE(has(texts, t)) << t;
}

// Each choice of the two radio sections answers with its own value, "Automatisch" in both
// (the two sections once shared that widget, and the echo one could not be chosen).
TEST_F(Gui, EveryRadioChoiceOfTheSettingsIsItsOwn) {
  ImGui::GetIO().DisplaySize = ImVec2(1000, 1600);
  state_.settings_open = true;
  auto v = room(false);
  v.echo_status = mw::EchoStatus{"", 2, 2};
  struct Case {
    const char* name;
    bool quality;
    uint8_t value;
  } cases[] = {
      {"radio:quality:Automatisch", true, 0},
      {"radio:quality:Niedrig (640×360, 15 fps)", true, 1},
      {"radio:quality:Mittel (960×540, 24 fps)", true, 2},
      {"radio:quality:Hoch (1280×720, 30 fps)", true, 3},
      {"radio:echo:WebRTC (wie im Browser)", false, 2},
      {"radio:echo:Automatisch", false, 0},
      {"radio:echo:Windows-Echounterdrückung", false, 1},
      {"radio:echo:Brenvik (bisherige)", false, 3},
  };
  for (const auto& c : cases) {
    // Another value is the current one, so the click is a change.
    v.video_quality = c.quality ? uint8_t((c.value + 1) % 4) : 0;
    v.echo_mode = c.quality ? 2 : uint8_t((c.value + 1) % 4);
    frame(v);
    const auto acts = click(v, c.name);
    const auto q = of_kind<mw::act::SetVideoQuality>(acts);
    const auto e = of_kind<mw::act::SetEchoMode>(acts);
    ASSERT_EQ(q.size(), c.quality ? 1u : 0u) << c.name;
    ASSERT_EQ(e.size(), c.quality ? 0u : 1u) << c.name;
    EXPECT_EQ(c.quality ? q[0].quality : e[0].mode, c.value) << c.name;
  }
}

TEST_F(Gui, SettingsOnlyOnAChangedValue) {
  ImGui::GetIO().DisplaySize = ImVec2(1000, 1600);
  state_.settings_open = true;
  auto v = room(false);
  v.cameras = {"Erste Kamera", std::string(40, 'k')};
  v.camera_choice = 9;  // out of range: the default device
  v.video_quality = 2;
  v.echo_mode = 2;
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, "Standardgerät"));
  EXPECT_FALSE(has(texts, "Echounterdrückung"));  // no echo status: no section
  EXPECT_TRUE(of_kind<mw::act::SetVideoQuality>(click(v, "radio:quality:Mittel (960×540, 24 fps)")).empty());
  auto q = of_kind<mw::act::SetVideoQuality>(click(v, "radio:quality:Hoch (1280×720, 30 fps)"));
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].quality, 3);
  // Picking a device from the drop-down.
  v.camera_choice = 1;
  click(v, "combo:set_cam");
  texts = frame(v);
  EXPECT_TRUE(has(texts, std::string(40, 'k')));  // the list shows names in full
  auto row = button("device_row", 2);
  ASSERT_TRUE(row);
  auto cam = of_kind<mw::act::ChooseCamera>(click_at(v, ImVec2((row->x0 + row->x1) / 2, (row->y0 + row->y1) / 2)));
  ASSERT_EQ(cam.size(), 1u);
  EXPECT_EQ(cam[0].index, 2u);
  v.camera_choice = 2;
  texts = frame(v);
  EXPECT_TRUE(has(texts, std::string(29, 'k') + "…"));
  // Echo section: warning colour and text when the asked canceller is missing.
  v.echo_status = mw::EchoStatus{"detail", 3, 0};
  texts = frame(v);
  EXPECT_TRUE(has(texts, "aktiv: Brenvik (bisherige)"));
  EXPECT_TRUE(has(texts, "Details: detail"));
  EXPECT_TRUE(has(texts, "Die Windows-Echounterdrückung ist auf diesem Gerät nicht verfügbar – die bisherige "
                         "Brenvik-Echounterdrückung ist aktiv. Für beste Qualität ein Headset verwenden."));
  EXPECT_TRUE(of_kind<mw::act::SetEchoMode>(click(v, "radio:echo:WebRTC (wie im Browser)")).empty());
  auto em = of_kind<mw::act::SetEchoMode>(click(v, "radio:echo:Brenvik (bisherige)"));
  ASSERT_EQ(em.size(), 1u);
  EXPECT_EQ(em[0].mode, 3);
  // Noise gate: the switch keeps the strength; the slider shows only while on.
  v.noise_gate_level = 50;
  auto gate = of_kind<mw::act::SetNoiseGate>(click(v, "check:gate"));
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_TRUE(gate[0].on);
  EXPECT_EQ(gate[0].level, 50);
  texts = frame(v);
  EXPECT_FALSE(has(texts, "geht raus"));
  v.noise_gate = true;
  texts = frame(v);
  EXPECT_TRUE(has(texts, "geht raus"));
  // Avatar on: the editor rows; frame switch; rescan.
  EXPECT_EQ(of_kind<mw::act::SetAvatar>(click(v, "check:avatar")).size(), 1u);
  EXPECT_EQ(of_kind<mw::act::SetShareFrame>(click(v, "check:frame")).size(), 1u);
  EXPECT_EQ(of_kind<mw::act::RescanDevices>(click(v, "rescan")).size(), 1u);
  i18n::set_language(i18n::kEnglish);
  texts = frame(v);
  for (const char* t : {"Camera", "Video quality", "Default device", "active: Brenvik (previous)", "Noise gate"})
    EXPECT_TRUE(has(texts, t)) << t;
}

TEST_F(Gui, AvatarEditorSetsChangedEvenForTheSameSwatch) {
  state_.settings_open = true;
  ImGui::GetIO().DisplaySize = ImVec2(1000, 1600);
  auto v = room(false);
  v.avatar_on = true;
  v.avatar_look = mw::AvatarLook{0, 0, 2, 1, 0, 5, 3};  // eyes out of range: no eye swatch chosen
  frame(v);
  // Swatches in row order: skin 0-5, hair 6-11, eyes 12-15, backdrop 16-21.
  auto same = of_kind<mw::act::SetAvatarLook>(click(v, "swatch", 2));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].look, v.avatar_look);
  auto eyes = of_kind<mw::act::SetAvatarLook>(click(v, "swatch", 13));
  ASSERT_EQ(eyes.size(), 1u);
  EXPECT_EQ(eyes[0].look.eyes, 1);
  auto glasses = of_kind<mw::act::SetAvatarLook>(click(v, "check:glasses"));
  ASSERT_EQ(glasses.size(), 1u);
  mw::AvatarLook want = v.avatar_look;
  want.glasses = 1;
  EXPECT_EQ(glasses[0].look, want);
  auto style = of_kind<mw::act::SetAvatarLook>(click(v, "Pony"));
  ASSERT_EQ(style.size(), 1u);
  EXPECT_EQ(style[0].look.hairstyle, 3);
}

TEST_F(Gui, SharePicker) {
  state_.share_picker_open = true;
  auto v = room(false);
  v.screens = {{std::string(30, 'M'), 1920, 1080}, {"Zweiter", 1280, 1024}};
  v.windows = {{"Editor", 77, ""}, {std::string(50, 'T'), 78, "Programm"}};
  for (int i = 0; i < 6; ++i) frame(v);  // the nested list settles its size first
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, std::string(25, 'M') + "…  ·  1920×1080"));
  EXPECT_TRUE(has(texts, "NUR EIN PROGRAMM"));
  EXPECT_TRUE(has(texts, std::string(31, 'T') + "…  ·  Programm")) << ::testing::PrintToString(texts);
  auto frame_acts = of_kind<mw::act::SetShareFrame>(click(v, "check:picker_frame"));
  EXPECT_EQ(frame_acts.size(), 1u);
  EXPECT_TRUE(state_.share_picker_open);
  auto win = of_kind<mw::act::ShareWindow>(click(v, "window", 1));
  ASSERT_EQ(win.size(), 1u);
  EXPECT_EQ(win[0].handle, 78u);
  EXPECT_FALSE(state_.share_picker_open);
  state_.share_picker_open = true;
  auto mon = of_kind<mw::act::ShareScreen>(click(v, "monitor", 1));
  ASSERT_EQ(mon.size(), 1u);
  EXPECT_EQ(mon[0].index, 1u);
  EXPECT_FALSE(state_.share_picker_open);
  // One monitor, no windows: no program block.
  state_.share_picker_open = true;
  v.windows.clear();
  texts = frame(v);
  frame(v);
  EXPECT_FALSE(has(texts, "NUR EIN PROGRAMM"));
  EXPECT_EQ(mw::window_button_text({std::string(45, 'w'), 1, ""}), std::string(39, 'w') + "…");
}

TEST_F(Gui, BackgroundTilesPickOnlyAnotherChoice) {
  state_.bg_panel_open = true;
  auto v = room(false);
  v.backgrounds = {{"see", std::string(25, 'L'), false}, {"film", "Film", true}};
  v.background = {3, "see"};
  v.effect_stats = mw::EffectStats{};
  pictures_.backgrounds["film"] = tex(51, 160, 90);
  auto texts = frame(v);
  frame(v);
  EXPECT_TRUE(has(texts, std::string(17, 'L') + "…"));
  EXPECT_TRUE(has(texts, "…"));  // the tile without thumbnail
  EXPECT_TRUE(has(texts, "aktiv: Prozessor"));
  ASSERT_TRUE(state_.drawn.bg_panel);
  auto tile = button("bgtile", 0);
  ASSERT_TRUE(tile);
  EXPECT_FLOAT_EQ(tile->w(), 112);
  EXPECT_FLOAT_EQ(tile->h(), 63);
  EXPECT_TRUE(of_kind<mw::act::ChooseBackground>(click(v, "bgtile", 3)).empty());  // already chosen
  auto pick = of_kind<mw::act::ChooseBackground>(click(v, "bgtile", 4));
  ASSERT_EQ(pick.size(), 1u);
  EXPECT_EQ(pick[0].choice.kind, 3u);
  EXPECT_EQ(pick[0].choice.text, "film");
  auto blur = of_kind<mw::act::ChooseBackground>(click(v, "bgtile", 2));
  ASSERT_EQ(blur.size(), 1u);
  EXPECT_EQ(blur[0].choice.kind, 2u);
  // None chosen: no statistics line; the close button clears the flag.
  v.background = {0, ""};
  texts = frame(v);
  EXPECT_FALSE(has(texts, "aktiv: Prozessor"));
  click(v, "bg_close");
  EXPECT_FALSE(state_.bg_panel_open);
}

TEST_F(Gui, ControlRequestAndEchoNotices) {
  auto v = room(false);
  v.control_requests = {{3, "Carla"}, {4, "Dora"}};
  auto texts = frame(v);
  EXPECT_TRUE(has(texts, "Carla möchte deinen Bildschirm steuern"));
  auto allow = of_kind<mw::act::AnswerControl>(click(v, "erlauben", 1));
  ASSERT_EQ(allow.size(), 1u);
  EXPECT_EQ(allow[0].number, 4u);
  EXPECT_TRUE(allow[0].allow);
  auto deny = of_kind<mw::act::AnswerControl>(click(v, "ablehnen", 0));
  ASSERT_EQ(deny.size(), 1u);
  EXPECT_EQ(deny[0].number, 3u);
  EXPECT_FALSE(deny[0].allow);
  v.control_requests.clear();
  v.echo_status = mw::EchoStatus{"", 2, 1};
  click(v, "echo_settings");
  EXPECT_TRUE(state_.settings_open);
  frame(v);
  EXPECT_FALSE(state_.drawn.echo);
  state_.settings_open = false;
  click(v, "echo_hide");
  EXPECT_TRUE(state_.echo_notice_hidden);
  frame(v);
  EXPECT_FALSE(state_.drawn.echo);
}

TEST_F(Gui, TileColoursSpeakingOverHandInBothThemes) {
  for (const auto& look : {dark(), light()}) {
    main::apply_appearance(nullptr, look);
    const auto c = mw::current_colors();
    mw::MeetView v;
    auto a = person(1, "A", true);
    a.hand = true;
    a.speaking = true;
    auto b = person(2, "B");
    b.hand = true;
    v.tiles = {a, b};
    frame(v);
    frame(v);
    EXPECT_GT(vertices_in(ui::u32(c.green)), 0) << look.preset;
    EXPECT_GT(vertices_in(ui::u32(c.warning)), 0) << look.preset;
    // Only the hand border in warning: muting speaking a shows no green at all.
    v.tiles[0].muted = true;
    frame(v);
    EXPECT_EQ(vertices_in(ui::u32(c.green)), 0) << look.preset;
  }
}

TEST(MeetColours, RolesFromThePalette) {
  const auto d = mw::meet_colors(main::preset_palette("dunkel"));
  EXPECT_EQ(d.card_fill, (mw::Rgba{0x0C, 0x0D, 0x11, 255}));  // rounded, not truncated
  EXPECT_EQ(d.warning, (mw::Rgba{0xFB, 0xBF, 0x24, 255}));
  EXPECT_EQ(d.danger, (mw::Rgba{0xF8, 0x71, 0x71, 255}));
  EXPECT_EQ(d.window_bg, (mw::Rgba{0x13, 0x15, 0x1B, 255}));
  EXPECT_EQ(d.secondary, (mw::Rgba{0x9A, 0xA3, 0xB5, 255}));
  const auto l = mw::meet_colors(main::preset_palette("hell"));
  EXPECT_EQ(l.card_fill, (mw::Rgba{0xE8, 0xEC, 0xF4, 255}));
  EXPECT_EQ(l.warning, (mw::Rgba{0xB4, 0x53, 0x09, 255}));
  EXPECT_EQ(l.danger, (mw::Rgba{0xDC, 0x26, 0x26, 255}));
  EXPECT_FALSE(l.dark);
  // Scaling rounds and keeps alpha in the product.
  EXPECT_EQ(mw::scaled({0x2F, 0x86, 0xFF, 255}, 0.16f), (mw::Rgba{8, 21, 41, 41}));
}

TEST_F(Gui, ExpiredLinkCard) {
  const auto c = mw::current_colors();
  struct Case {
    bool own, reopening;
    const char* click;
    uint8_t choice;
  };
  for (Case k : {Case{true, false, "reopen", 1}, Case{true, false, "back", 0}, Case{false, false, "back", 0},
                 Case{true, true, "reopen", 2}, Case{true, true, "back", 0}}) {
    mw::ExpiredLink link{k.own, k.own ? "  Planung " : "   ", "", k.reopening};
    uint8_t choice = 2;
    main::Frame win_frame;
    mw::MeetLayout drawn;
    std::vector<std::string> texts;
    auto run = [&] {
      drawn = {};
      mw::set_layout_sink(&drawn);
      ImGui::NewFrame();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1200, 800));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("centre", nullptr, ImGuiWindowFlags_NoDecoration);
      ImGui::PopStyleVar();
      ImGui::SetCursorScreenPos(ImVec2(0, 0));
      mw::expired_link_view(c, link, choice, &win_frame);
      ImGui::End();
      ImGui::EndFrame();
      mw::set_layout_sink(nullptr);
    };
    run();
    auto find = [&](const std::string& id) -> std::optional<mw::Rect> {
      for (auto& [n, r] : drawn.buttons)
        if (n == id) return r;
      return std::nullopt;
    };
    EXPECT_EQ(find("reopen").has_value(), k.own);
    auto back = find("back");
    ASSERT_TRUE(back);
    if (!k.own) {
      EXPECT_FLOAT_EQ(back->w(), 460 - 40);  // full row
    }
    EXPECT_NEAR(back->x1, 370 + 460 - 20, 0.5f);
    bool title_line = false;
    for (const auto& t : drawn.texts) title_line |= t == "Meeting Planung" || t == "Meeting ";
    EXPECT_EQ(title_line, k.own);  // trimmed title; a blank one gives no line
    EXPECT_EQ(win_frame.repaint_at.has_value(), k.reopening);  // the spinner keeps turning
    if (k.reopening) {
      bool connecting = false;
      for (const auto& t : drawn.texts) connecting |= t == "Verbinde …";
      EXPECT_TRUE(connecting);
    }
    auto target = find(k.click);
    ASSERT_TRUE(target);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2((target->x0 + target->x1) / 2, (target->y0 + target->y1) / 2);
    run();
    io.MouseDown[0] = true;
    run();
    io.MouseDown[0] = false;
    run();
    io.MousePos = ImVec2(-1000, -1000);
    EXPECT_EQ(choice, k.choice) << k.click << " own " << k.own << " reopening " << k.reopening;
  }
}

}  // namespace
}  // namespace meettest
