// The meeting toolbar's arithmetic without a display: colours, the strip's
// element choice, the toolbar's items, fit and overflow, the dispatcher, the
// compact window's cards and tiles, the pre-join and waiting geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/appearance.hpp"
#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "meet/ui/compact.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/prejoin.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/strip.hpp"
#include "meet/ui/test_pictures.hpp"
#include "meet/ui/text_measure.hpp"
#include "meet/ui/theme.hpp"
#include "meet/ui/toolbar.hpp"

namespace {

using namespace meetwindow;
using leiste::ToolbarAction;
using leiste::ToolbarItem;

// Takes 0xRRGGBB; the casts keep the low byte of each shift, so 0x2F86FF becomes 47, 134, 255.
// Alpha is separate and opaque unless given.
constexpr Rgba rgba(uint32_t hex, uint8_t a = 255) {
  return {uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex), a};
}

// Both themes are built from a named preset and not from the current setting, so the expected
// colours do not depend on what the program has selected.
MeetTheme dark() { return MeetTheme::from_palette(main::preset_palette("dunkel")); }
MeetTheme light() { return MeetTheme::from_palette(main::preset_palette("hell")); }

// ---------------------------------------------------------------- colours

TEST(MeetTheme, BothColourFormsOnBothPresets) {
  // Opaque form truncates without the half: 0x13 x 0.62 = 11.78 -> 11.
  EXPECT_EQ(dark().backdrop, rgba(0x0B0D10));
  EXPECT_EQ(light().backdrop, rgba(0xE8ECF4));
  // The rounding form adds the half first, so the same product is one step up.
  EXPECT_EQ(times(main::preset_palette("dunkel").background, 0.62f), rgba(0x0C0D11, 158));
  // The opaque form leaves alpha at 255, whereas the rounding form also scales it: 255 x 0.62 =
  // 158.1 gives the 158 above.
  EXPECT_EQ(times_opaque(main::preset_palette("hell").background, 0.62f), rgba(0x97989B));
  // All four channels are multiplied and rounded: 47 x 0.16 = 7.52 gives 8, 134 x 0.16 = 21.44
  // gives 21, and 255 x 0.16 = 40.8 gives 41 for both blue and alpha.
  EXPECT_EQ(times(rgba(0x2F86FF), 0.16f), (Rgba{8, 21, 41, 41}));
  // Channels stop at 255 instead of wrapping around.
  EXPECT_EQ(times(rgba(0xFFFFFF), 2.0f), rgba(0xFFFFFF));
  // The opaque form ignores the incoming alpha: 10 becomes 255, not 20.
  EXPECT_EQ(times_opaque(rgba(0xFFFFFF, 10), 2.0f), rgba(0xFFFFFF));
  EXPECT_EQ(dark().warn, rgba(0xFBBF24));
  EXPECT_EQ(dark().danger, rgba(0xF87171));
  EXPECT_EQ(light().warn, rgba(0xB45309));
  EXPECT_EQ(light().danger, rgba(0xDC2626));
  // A light theme's backdrop does not follow its window colour.
  auto p = main::preset_palette("hell");
  p.background = rgba(0x102030);
  EXPECT_EQ(MeetTheme::from_palette(p).backdrop, rgba(0xE8ECF4));
}

// The tinted looks take accent or danger times a small factor for fill and border. Hovering
// brightens the fill and, for the looks tested both ways, leaves the border as it is.
TEST(MeetTheme, RoundButtonColoursOfEveryLook) {
  struct Case {
    Look look;
    bool hovered;
    Rgba fill, border, icon;
  } cases[] = {
      {Look::Normal, false, rgba(0x232731), rgba(0x2D323D), rgba(0x9AA3B5)},
      {Look::Normal, true, rgba(0x2F3542), rgba(0x2D323D), rgba(0xE8EBF3)},
      {Look::Active, false, {8, 21, 41, 41}, {21, 60, 115, 115}, rgba(0x2F86FF)},
      {Look::Active, true, {11, 28, 55, 55}, {21, 60, 115, 115}, rgba(0x2F86FF)},
      {Look::Off, false, {40, 18, 18, 41}, {112, 51, 51, 115}, rgba(0xF87171)},
      {Look::Danger, false, {35, 16, 16, 36}, {79, 36, 36, 82}, rgba(0xF87171)},
      {Look::Danger, true, {47, 22, 22, 49}, {79, 36, 36, 82}, rgba(0xF87171)},
  };
  // The hover factor 1.35 works on the fill that was already rounded: Active red is 47 x 0.16 =
  // 7.52, rounded to 8, and 8 x 1.35 = 10.8 gives 11. Multiplying before rounding would give 10,
  // so the order of the two steps matters.
  for (const auto& c : cases) {
    auto got = round_button_colours(dark(), c.look, c.hovered);
    SCOPED_TRACE(testing::Message() << "look " << int(c.look) << " hovered " << c.hovered);
    EXPECT_EQ(got.fill, c.fill);
    EXPECT_EQ(got.border, c.border);
    EXPECT_EQ(got.icon, c.icon);
  }
  // On the light preset a hovered Normal fill saturates at white.
  EXPECT_EQ(round_button_colours(light(), Look::Normal, true).fill, rgba(0xFFFFFF));
  EXPECT_EQ(round_button_colours(light(), Look::Off, false).icon, rgba(0xDC2626));
}

// Only a clickable Plain pill reacts to the pointer; the Good row that is clickable and hovered
// has the same colours as the one that is neither.
TEST(MeetTheme, PillColoursOfEveryTone) {
  struct Case {
    Tone tone;
    bool clickable, hovered;
    Rgba fill, border, text;
  } cases[] = {
      {Tone::Plain, false, false, rgba(0x0B0D10), rgba(0x2D323D), rgba(0x9AA3B5)},
      {Tone::Plain, false, true, rgba(0x0B0D10), rgba(0x2D323D), rgba(0x9AA3B5)},  // not clickable: no hover look
      {Tone::Plain, true, false, rgba(0x0B0D10), rgba(0x2D323D), rgba(0x9AA3B5)},
      {Tone::Plain, true, true, rgba(0x232731), {90, 100, 122, 255}, rgba(0x9AA3B5)},
      {Tone::Good, false, false, {3, 20, 9, 26}, {15, 89, 42, 115}, rgba(0x22C55E)},
      {Tone::Good, true, true, {3, 20, 9, 26}, {15, 89, 42, 115}, rgba(0x22C55E)},
      {Tone::Warn, false, false, {25, 19, 4, 26}, {113, 86, 16, 115}, rgba(0xFBBF24)},
      {Tone::Bad, false, false, {25, 11, 11, 26}, {112, 51, 51, 115}, rgba(0xF87171)},
  };
  // Good as a worked case: 34, 197, 94 at a tenth rounds to 3, 20, 9 with alpha 26, and at 0.45 to
  // 15, 89, 42 with alpha 115. The hovered Plain border is twice the usual one, 45, 50, 61
  // becoming 90, 100, 122, with alpha held at 255.
  for (const auto& c : cases) {
    auto got = pill_colours(dark(), c.tone, c.clickable, c.hovered);
    SCOPED_TRACE(testing::Message() << "tone " << int(c.tone) << " clickable " << c.clickable << " hovered "
                                    << c.hovered);
    EXPECT_EQ(got.fill, c.fill);
    EXPECT_EQ(got.border, c.border);
    EXPECT_EQ(got.text, c.text);
  }
  EXPECT_EQ(pill_colours(light(), Tone::Plain, false, false).fill, rgba(0xE8ECF4));
  EXPECT_EQ(tone_of(1), Tone::Good);
  // A tone code outside the table falls back to Plain, so a strange value from the engine cannot
  // pick a warning colour.
  EXPECT_EQ(tone_of(200), Tone::Plain);
}

TEST(MeetTheme, BadgeText) {
  struct {
    uint32_t n;
    const char* text;
  } cases[] = {{0, ""}, {1, "1"}, {9, "9"}, {10, "9+"}, {250, "9+"}, {4294967295u, "9+"}};
  // Zero gives an empty text, which means no badge. 9 is the last number written out; from 10 on
  // the text stays two characters wide, up to the largest uint32_t.
  for (auto c : cases) EXPECT_EQ(badge_text(c.n), c.text) << c.n;
}

// ---------------------------------------------------------------- strip

// 12 pt text: 6 px a character; 14 pt: 7 px.
const FixedAdvanceMeasure kFonts(0.5f);

// Reduces a layout to its kinds in order, so that a test can state which elements were placed
// without repeating positions.
std::vector<StripElement> kinds(const std::vector<StripPlaced>& v) {
  std::vector<StripElement> out;
  for (const auto& e : v) out.push_back(e.kind);
  return out;
}

// Facts with which each element of the strip is due, so whatever is absent from a layout was left
// out for lack of width. Tests switch single facts off from here.
StripFacts full_facts() {
  StripFacts f;
  f.sharing = true;
  f.title = "Weekly";
  f.room = "482";
  f.echo_due = true;
  f.host = true;
  f.path_text = "direkt";
  f.path_tone = Tone::Good;
  f.e2e = true;
  f.extra = "742 kbit/s";
  return f;
}

TEST(InfoStrip, PillWidthAndElementOrderWhenEverythingFits) {
  // Three characters of 6 make 18, plus 22 of padding gives 40; an icon adds 20.
  EXPECT_FLOAT_EQ(pill_width(kFonts, false, "abc"), 40);
  EXPECT_FLOAT_EQ(pill_width(kFonts, true, "abc"), 60);
  EXPECT_FLOAT_EQ(pill_width(kFonts, false, "äöü"), 40);  // characters, not bytes
  // 5000 is far more than the elements need, so this layout shows the order alone.
  auto placed = info_strip_layout(5000, full_facts(), kFonts);
  using E = StripElement;
  EXPECT_EQ(kinds(placed), (std::vector<E>{E::CameraMark, E::StopShare, E::Product, E::TitleRoom, E::Invitation,
                                           E::Echo, E::Host, E::Path, E::E2e, E::Extra}));
  // Camera mark 24 + gap + 2; stop button 41 chars x 6 + 24 = 270; product 14 x 7 = 98, then 6.
  ASSERT_GE(placed.size(), 4u);
  // The gap is 8. Mark: 24 + 8 + 2 = 34. Button: 34 + 270 + 8 = 312. Product name: 312 + 98 + 6 +
  // 8 = 424. A change to one of these widths moves each later element.
  EXPECT_FLOAT_EQ(placed[1].x, 34);
  EXPECT_FLOAT_EQ(placed[1].width, 270);
  EXPECT_FLOAT_EQ(placed[2].x, 312);
  EXPECT_FLOAT_EQ(placed[2].width, 98);
  EXPECT_FLOAT_EQ(placed[3].x, 424);
}

// The layout goes through the elements in order and places each one that fits in what is left; one
// that does not fit is skipped and does not end the search.
TEST(InfoStrip, EachElementIsTestedAgainstTheWidthLeft) {
  using E = StripElement;
  // Only the camera mark in a strip of 24.
  EXPECT_EQ(kinds(info_strip_layout(24, full_facts(), kFonts)), (std::vector<E>{E::CameraMark}));
  // Too narrow for the red button (270) but wide enough for the product name (108);
  // of the pills only the path (78) fits in the 88 left.
  EXPECT_EQ(kinds(info_strip_layout(34 + 200, full_facts(), kFonts)),
            (std::vector<E>{E::CameraMark, E::Product, E::Path}));
  // A title too wide for the room left is skipped; the narrower pills after it still come.
  StripFacts f;
  f.title = std::string(300, 'x');
  f.room = "1";
  f.path_text = "p";
  // After 34 for the camera mark and 112 for the product name (98 + 6 + 8) there are 400 left. The
  // title alone would need 300 x 6 = 1800.
  auto placed = kinds(info_strip_layout(34 + 112 + 400, f, kFonts));
  EXPECT_EQ(placed, (std::vector<E>{E::CameraMark, E::Product, E::Invitation, E::Path, E::E2e}));
  // The product name needs its width plus 10 to fit: 107 free is not enough (an
  // empty room pill of 22 still is).
  EXPECT_EQ(kinds(info_strip_layout(34 + 107, StripFacts{}, kFonts))[1], E::TitleRoom);
  // 98 for the text plus 10 is exactly the 108 that are free, so an exact fit counts as fitting.
  EXPECT_EQ(kinds(info_strip_layout(34 + 108, StripFacts{}, kFonts))[1], E::Product);
}

TEST(InfoStrip, ConditionalElements) {
  using E = StripElement;
  // Laid out at 5000, so an element that is not found was not due; width plays no part.
  auto has = [](const StripFacts& f, E kind) {
    for (auto k : kinds(info_strip_layout(5000, f, kFonts))) {
      if (k == kind) return true;
    }
    return false;
  };
  StripFacts f = full_facts();
  f.host = false;
  EXPECT_FALSE(has(f, E::Host));
  f.extra.clear();
  EXPECT_FALSE(has(f, E::Extra));
  f.sharing = false;
  EXPECT_FALSE(has(f, E::StopShare));
  f.echo_due = false;
  EXPECT_FALSE(has(f, E::Echo));
  // The encryption pill has no condition of its own: it stays when encryption is off and changes
  // its text, as a participant has to see that state too.
  EXPECT_TRUE(has(f, E::E2e));
  EXPECT_EQ(strip_text(E::E2e, f), "E2E: an");
  f.e2e = false;
  EXPECT_EQ(strip_text(E::E2e, f), "E2E: aus (Server sieht Medien)");

  // The echo pill reads the engine's codes as the settings panel and the big notice do
  // (active: 0 Windows communications, 1 Windows DSP, 2 WebRTC AEC3, 3 Brenvik; requested:
  // 0 auto, 1 Windows, 2 WebRTC, 3 Brenvik): due only once the notice is dismissed and
  // an own canceller runs where auto or Windows was asked for.
  for (uint8_t active = 0; active < 4; ++active)
    for (uint8_t requested = 0; requested < 4; ++requested) {
      // The rule written out independently of the code under test. Active 3 with requested 0 is a
      // fallback; active 2 with requested 2 is not, because that canceller was asked for.
      const bool fallback = requested <= 1 && active >= 2;
      const EchoStatus st{"", active, requested};
      SCOPED_TRACE("active " + std::to_string(active) + " requested " + std::to_string(requested));
      // Pill, notice and echo_fallback must agree on each of the 16 pairs. They differ only in
      // when they appear: the pill needs the notice dismissed, the notice needs it not to be.
      EXPECT_EQ(echo_pill_due(true, st), fallback);
      EXPECT_FALSE(echo_pill_due(false, st));
      EXPECT_EQ(echo_notice_shown(st, false, false, false), fallback);
      EXPECT_EQ(echo_fallback(st), fallback);
    }
  // Without an echo status there is nothing to report, dismissed or not.
  EXPECT_FALSE(echo_pill_due(true, std::nullopt));
}

TEST(InfoStrip, TitleRoomAndFacts) {
  // Blanks and tabs around the title are removed. A title that is blank after that also loses the
  // separator, so the room stands alone.
  EXPECT_EQ(title_room_text("  Weekly \t", "482-913"), "Weekly · 482-913");
  EXPECT_EQ(title_room_text("   ", "482-913"), "482-913");
  EXPECT_EQ(title_room_text("", "482-913"), "482-913");
  EXPECT_EQ(stop_share_label(), "● Du teilst deinen Bildschirm  ·  Beenden");

  MeetView in;
  MeetWindowState w;
  in.echo_status = EchoStatus{"x", 3, 0};  // Brenvik runs, auto was asked for
  // An unknown tone code, which strip_facts has to turn into Plain.
  in.path_tone = 9;
  EXPECT_FALSE(strip_facts(in, w).echo_due);
  // Dismissing the notice is the only change, and it moves the same message from the notice into
  // the strip.
  w.echo_notice_hidden = true;
  EXPECT_TRUE(strip_facts(in, w).echo_due);
  EXPECT_EQ(strip_facts(in, w).path_tone, Tone::Plain);
}

// ---------------------------------------------------------------- toolbar

std::vector<ToolbarAction> actions_of(const std::vector<ToolbarItem>& items) {
  std::vector<ToolbarAction> out;
  for (const auto& i : items) out.push_back(i.action);
  return out;
}

// Checks order, icon, tooltip, look and priority of each item for a guest, then the same positions
// with the states switched over.
TEST(Toolbar, ItemTableForAGuest) {
  leiste::ToolbarFacts f;
  f.camera_on = true;
  f.unread = 3;
  auto items = leiste::toolbar_items(f);
  using A = ToolbarAction;
  // Has to be an ASSERT: the loop below indexes rows by the item count, and a longer list would
  // read past its nine entries.
  ASSERT_EQ(actions_of(items), (std::vector<A>{A::Mic, A::Camera, A::Background, A::Screen, A::PictureInPicture,
                                                A::Hand, A::Settings, A::Chat, A::Leave}));
  struct Row {
    const char* icon;
    const char* tooltip;
    Look look;
    uint8_t priority;
  } rows[] = {
      {"mic", "Stummschalten", Look::Normal, 0},
      {"cam", "Kamera aus", Look::Normal, 0},
      {"bild", "Hintergrund ändern (Weichzeichnen, Brenvik-Hintergründe)", Look::Normal, 3},
      {"screen", "Bildschirm teilen", Look::Normal, 1},
      {"pip-off", "Kleines Fenster, das oben bleibt", Look::Normal, 3},
      {"hand", "Hand heben", Look::Normal, 2},
      {"settings", "Kamera, Mikrofon und Lautsprecher umstellen", Look::Normal, 1},
      {"chat", "Chat", Look::Normal, 1},
      {"leave", "Meeting verlassen", Look::Danger, 0},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(items[i].icon, rows[i].icon);
    EXPECT_EQ(items[i].tooltip, rows[i].tooltip);
    EXPECT_EQ(items[i].look, rows[i].look);
    EXPECT_EQ(items[i].priority, rows[i].priority);
  }
  // The unread count sits on the chat item; the microphone has none at all, which is different
  // from a badge of 0.
  EXPECT_EQ(items[7].badge, std::optional<uint32_t>(3));
  EXPECT_FALSE(items[0].badge);

  // Muted, camera off, sharing, hand up, panels open: the other looks and icons.
  f.muted = true;
  f.camera_on = false;
  f.sharing = true;
  f.hand_up = true;
  f.background_open = true;
  f.settings_open = true;
  f.chat_open = true;
  f.compact_on = true;
  // The switched facts change looks, icons and texts but add no item, so the positions from above
  // remain valid.
  items = leiste::toolbar_items(f);
  EXPECT_EQ(items[0].icon, "mic-off");
  EXPECT_EQ(items[0].tooltip, "Stummschaltung aufheben");
  EXPECT_EQ(items[0].look, Look::Off);
  EXPECT_EQ(items[1].icon, "cam-off");
  EXPECT_EQ(items[1].tooltip, "Kamera an");
  EXPECT_EQ(items[1].look, Look::Off);
  EXPECT_EQ(items[2].look, Look::Active);
  EXPECT_EQ(items[3].icon, "screen-off");
  EXPECT_EQ(items[3].tooltip, "Teilen beenden");
  EXPECT_EQ(items[3].look, Look::Active);
  // The icon shows the current state: "pip" while the small window is on and "pip-off" while it is
  // not.
  EXPECT_EQ(items[4].icon, "pip");
  for (size_t i : {4u, 5u, 6u, 7u}) EXPECT_EQ(items[i].look, Look::Active) << i;
  // A background effect alone makes the background button Active.
  leiste::ToolbarFacts g;
  g.background_effect = true;
  // Effect and open panel are separate reasons: here the panel is closed and the button is still
  // Active.
  EXPECT_EQ(leiste::toolbar_items(g)[2].look, Look::Active);
}

// With grants, a shared screen and the host role, six items join the guest's nine. The later parts
// change one fact at a time and watch positions 4, 5 and 7.
TEST(Toolbar, ItemTableForAHostWithGrantsAndASharedScreen) {
  leiste::ToolbarFacts f;
  f.host = true;
  f.granted = {"Ben", "Clara"};
  f.grant = std::pair<std::string, std::string>{"Dora", "497628420"};
  f.can_request = true;  // ignored while a grant can be used
  f.screen_on_show = true;
  f.arrangement = 2;
  f.full_size = true;
  auto items = leiste::toolbar_items(f);
  using A = ToolbarAction;
  ASSERT_EQ(actions_of(items), (std::vector<A>{A::Mic, A::Camera, A::Background, A::Screen, A::RevokeControl,
                                                A::ControlNow, A::PictureInPicture, A::Layout, A::FullSize, A::Hand,
                                                A::Settings, A::Chat, A::MuteAll, A::EndForAll, A::Leave}));
  EXPECT_EQ(items[4].tooltip, "Ben, Clara darf steuern – Freigabe zurücknehmen");
  // The badge counts the people who may control, and the tooltip names them joined by commas.
  EXPECT_EQ(items[4].badge, std::optional<uint32_t>(2));
  EXPECT_EQ(items[4].look, Look::Danger);
  EXPECT_EQ(items[4].priority, 0);
  EXPECT_EQ(items[5].tooltip, "Dora jetzt steuern (Brenvik Remote 497628420)");
  EXPECT_EQ(items[5].look, Look::Active);
  EXPECT_EQ(items[7].tooltip, "Kameras aus");
  EXPECT_EQ(items[7].look, Look::Off);
  EXPECT_EQ(items[8].icon, "shrink");
  EXPECT_EQ(items[8].look, Look::Active);
  EXPECT_EQ(items[12].tooltip, "Alle stummschalten");
  EXPECT_EQ(items[13].tooltip, "Meeting für ALLE beenden");
  EXPECT_EQ(items[13].look, Look::Danger);

  // Someone controls this PC: the live text with every "{}" filled.
  f.controlled = true;
  EXPECT_EQ(leiste::toolbar_items(f)[4].tooltip, "Ben, Clara steuert diesen PC – Fernsteuerung beenden");
  // No grant to use, a shared screen that may be requested, a request pending.
  f.grant.reset();
  // can_request is still set from above. With the grant gone it takes effect, and the request
  // button takes the place of the control button at position 5.
  f.request_pending = true;
  items = leiste::toolbar_items(f);
  EXPECT_EQ(items[5].action, A::RequestControl);
  EXPECT_EQ(items[5].icon, "gamepad");
  EXPECT_EQ(items[5].tooltip, "Anfrage läuft – warte auf Antwort");
  EXPECT_EQ(items[5].look, Look::Active);
  EXPECT_EQ(items[5].priority, 2);
  f.request_pending = false;
  EXPECT_EQ(leiste::toolbar_items(f)[5].tooltip, "Steuerung des geteilten Bildschirms anfragen");
  // The arrangement decides the tooltip; of the three values only 2, with the cameras off, gives
  // Look::Off.
  f.arrangement = 0;
  EXPECT_EQ(leiste::toolbar_items(f)[7].tooltip, "Kameras rechts");
  f.arrangement = 1;
  EXPECT_EQ(leiste::toolbar_items(f)[7].tooltip, "Kameras unten");
  EXPECT_EQ(leiste::toolbar_items(f)[7].look, Look::Normal);

  i18n::set_language(i18n::kEnglish);
  items = leiste::toolbar_items(f);
  // The tooltips are made when the items are built, so German can be restored before the checks
  // and a failure cannot leave English behind for later tests.
  i18n::set_language(i18n::kGerman);
  EXPECT_EQ(items[0].tooltip, "Mute");
  EXPECT_EQ(items[4].tooltip, "Ben, Clara is controlling this PC - end remote control");
  EXPECT_EQ(items[13].tooltip, "End meeting for EVERYONE");
}

// Nine items with two that matter once hidden: the chat carries a count of 3 and the share button
// is Active.
std::vector<ToolbarItem> guest_items() {
  leiste::ToolbarFacts f;
  f.unread = 3;
  f.sharing = true;
  return leiste::toolbar_items(f);
}

// P is the width kept for the people pill. Whatever does not fit goes into the menu, the overflow
// button itself takes one place, and the strip gets the width that remains.
TEST(Toolbar, FitAndOverflowOverARangeOfWidths) {
  auto items = guest_items();  // 9 items
  const float P = 40;
  // fit = floor((W - 89 + 5) / 35) with P = 40: every item fits from W = 399.
  EXPECT_EQ(leiste::fit_count(399, P), 9u);
  // One less than 399 gives 314 / 35 = 8.97, rounded down to 8.
  EXPECT_EQ(leiste::fit_count(398, P), 8u);
  // The formula is negative here, (0 - 89 + 5) / 35, and has to be held at 0 before it becomes an
  // unsigned count.
  EXPECT_EQ(leiste::fit_count(0, P), 0u);
  EXPECT_EQ(leiste::fit_count(89, P), 0u);
  EXPECT_EQ(leiste::fit_count(119, P), 1u);

  auto all = leiste::toolbar_layout(items, 399, P);
  EXPECT_TRUE(all.overflow.empty());
  EXPECT_EQ(all.visible.size(), 9u);
  EXPECT_EQ(all.buttons, 9u);
  // Nine buttons of 30 with eight gaps of 5: 399 - (40 + 270 + 40 + 11) - 10 = 28.
  EXPECT_FLOAT_EQ(all.strip_width, 399 - (40 + 9 * 30 + 8 * 5 + 11) - 10);

  // One item short: two go into the menu (one slot is the overflow button); of the
  // priority-3 items the leftmost (background) goes first, then the compact window.
  auto short1 = leiste::toolbar_layout(items, 398, P);
  // Eight places less one for the dots leave seven for nine items, so two have to go. Both lists
  // keep the toolbar's order, not the priority order.
  EXPECT_EQ(short1.overflow, (std::vector<size_t>{2, 4}));
  EXPECT_EQ(short1.visible, (std::vector<size_t>{0, 1, 3, 5, 6, 7, 8}));
  EXPECT_EQ(short1.buttons, 8u);
  // Eight buttons including the dots: 398 - (40 + 240 + 35 + 11) - 10 = 62. Hiding two items gives
  // the strip more room than it had at 399.
  EXPECT_FLOAT_EQ(short1.strip_width, 398 - (40 + 8 * 30 + 7 * 5 + 11) - 10);

  // Fit 0 and 1: only the priority-0 items stay, and the overflow button.
  for (float w : {0.0f, 119.0f}) {
    auto tiny = leiste::toolbar_layout(items, w, P);
    EXPECT_EQ(tiny.visible, (std::vector<size_t>{0, 1, 8})) << w;
    EXPECT_EQ(tiny.overflow, (std::vector<size_t>{2, 3, 4, 5, 6, 7})) << w;
    // Three items and the dots, more than the fit allows: priority 0 outranks the width. The
    // strip's width is held at 24, just enough for its camera mark.
    EXPECT_EQ(tiny.buttons, 4u);
    EXPECT_FLOAT_EQ(tiny.strip_width, 24);
    // The hidden chat's count moves to the overflow button; the hidden Active share button makes it Active.
    EXPECT_EQ(leiste::overflow_badge(items, tiny.overflow), 3u);
    EXPECT_EQ(leiste::overflow_look(items, tiny.overflow), Look::Active);
  }
  // Fit 4: three slots for items; priority 0 first (three of them), then nothing else.
  auto four = leiste::toolbar_layout(items, 89 + 35 * 3 + 30, P);
  // The width is 224, and (224 - 89 + 5) / 35 = 4.
  EXPECT_EQ(four.visible, (std::vector<size_t>{0, 1, 8}));
  // Fit 6: the five slots take the three priority-0 items, then chat and settings (the rightmost of priority 1).
  auto six = leiste::toolbar_layout(items, 89 + 35 * 5 + 30, P);
  // The width is 294, and (294 - 89 + 5) / 35 = 6.
  EXPECT_EQ(six.visible, (std::vector<size_t>{0, 1, 6, 7, 8}));
  EXPECT_EQ(leiste::overflow_look(items, six.overflow), Look::Active);  // the share button is hidden
  // The chat is visible here and shows its own count, so the dots must not repeat it.
  EXPECT_EQ(leiste::overflow_badge(items, six.overflow), 0u);

  // The revoke button (priority 0) stays visible even when nothing fits.
  leiste::ToolbarFacts host;
  host.granted = {"Ben"};
  auto with_revoke = leiste::toolbar_items(host);
  auto r = leiste::toolbar_layout(with_revoke, 0, P);
  // Index 4 is the revoke button. Whoever has handed out control can take it back at any window
  // width.
  EXPECT_EQ(r.visible, (std::vector<size_t>{0, 1, 4, 9}));
}

// by_priority gives the order in which items claim places; its tail goes into the menu first. Item
// 2, the background, stands last and is therefore hidden before any other.
TEST(Toolbar, PriorityOrderAndMenuLabels) {
  auto items = guest_items();
  // Priority ascending; among equals the item further right first.
  EXPECT_EQ(leiste::by_priority(items), (std::vector<size_t>{8, 1, 0, 7, 6, 3, 5, 4, 2}));
  EXPECT_EQ(leiste::menu_label(items[7]), "Chat (3)");
  EXPECT_EQ(leiste::menu_label(items[5]), "Hand heben");
  // A copy with a badge of 0 shows that zero is treated like no badge and adds no "(0)".
  ToolbarItem zero = items[7];
  zero.badge = 0;
  EXPECT_EQ(leiste::menu_label(zero), "Chat");
  auto t = dark();
  EXPECT_EQ(leiste::menu_colour(t, Look::Off), t.danger);
  EXPECT_EQ(leiste::menu_colour(t, Look::Danger), t.danger);
  EXPECT_EQ(leiste::menu_colour(t, Look::Active), t.palette.accent);
  EXPECT_EQ(leiste::menu_colour(t, Look::Normal), t.palette.text);
  // Badges are summed without wrapping around.
  std::vector<ToolbarItem> big(2);
  // Together 8000000000, which does not fit in 32 bits; a plain sum would wrap to a smaller,
  // believable number, so the result stops at the maximum.
  big[0].badge = 4000000000u;
  big[1].badge = 4000000000u;
  EXPECT_EQ(leiste::overflow_badge(big, {0, 1}), std::numeric_limits<uint32_t>::max());
}

// Runs the dispatcher directly on a view and a window state. Some actions are appended to out for
// the meeting, others change the window state, and some do nothing in the given state.
TEST(Toolbar, DispatcherIntoActionsAndWindowState) {
  MeetView in;
  in.camera_on = true;
  in.hand_up = true;
  in.screens = {{"A", 1, 1}};
  MeetWindowState w;
  MeetActions out;
  // Takes the action as a byte, as the dispatcher does, and appends to the same out, so the order
  // of the calls is the order of the results.
  auto run = [&](ToolbarAction a) { leiste::run_toolbar_action(uint8_t(a), in, w, out); };
  run(ToolbarAction::Mic);
  run(ToolbarAction::Camera);
  run(ToolbarAction::Hand);
  run(ToolbarAction::Screen);  // one screen, no windows: share it at once
  run(ToolbarAction::RevokeControl);
  run(ToolbarAction::ControlNow);  // no grant: nothing
  run(ToolbarAction::RequestControl);
  run(ToolbarAction::MuteAll);
  run(ToolbarAction::EndForAll);
  run(ToolbarAction::Leave);
  // Ten calls and nine actions: ControlNow had no offer to use. The size is asserted first because
  // the lines below index up to 8.
  ASSERT_EQ(out.size(), 9u);
  // A toggle asks for the opposite of what the view shows: not muted becomes true, camera on
  // becomes false, hand up becomes false.
  EXPECT_EQ(std::get<act::SetMuted>(out[0]).muted, true);
  EXPECT_EQ(std::get<act::SetCamera>(out[1]).on, false);
  EXPECT_EQ(std::get<act::RaiseHand>(out[2]).raised, false);
  EXPECT_EQ(std::get<act::ShareScreen>(out[3]).index, 0u);
  // An empty number means that no single holder is picked out.
  EXPECT_FALSE(std::get<act::RevokeControl>(out[4]).number);
  EXPECT_TRUE(std::holds_alternative<act::RequestControl>(out[5]));
  EXPECT_TRUE(std::holds_alternative<act::MuteAll>(out[6]));
  EXPECT_TRUE(std::holds_alternative<act::EndForAll>(out[7]));
  EXPECT_TRUE(std::holds_alternative<act::Leave>(out[8]));
  EXPECT_FALSE(w.share_picker_open);

  out.clear();
  in.control_offer = ControlOffer{"Dora", "497628420"};
  in.request_pending = true;
  run(ToolbarAction::ControlNow);
  run(ToolbarAction::RequestControl);  // pending: nothing
  in.sharing = true;
  run(ToolbarAction::Screen);
  // Three calls and two actions, since the request is already pending. While sharing, the screen
  // button stops the sharing instead of starting another.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<act::ControlNow>(out[0]).vnid, "497628420");
  EXPECT_EQ(std::get<act::ControlNow>(out[0]).name, "Dora");
  EXPECT_EQ(std::get<act::SetSharing>(out[1]).on, false);

  // Two screens, or any window: the picker opens instead.
  out.clear();
  in.sharing = false;
  in.screens.push_back({"B", 1, 1});
  run(ToolbarAction::Screen);
  EXPECT_TRUE(w.share_picker_open);
  // Closed again so that the next case has to open the picker itself.
  w.share_picker_open = false;
  in.screens.clear();
  in.windows = {{"Editor", 7, "ed"}};
  run(ToolbarAction::Screen);
  EXPECT_TRUE(w.share_picker_open);
  EXPECT_TRUE(out.empty());

  // Switches of the window's own state.
  w.side_bar_tab = SidebarTab::Info;
  // Starting from the closed bar on the Info tab, the chat button both opens the bar and switches
  // the tab.
  run(ToolbarAction::Chat);
  EXPECT_TRUE(w.side_bar_open);
  EXPECT_EQ(w.side_bar_tab, SidebarTab::Chat);
  run(ToolbarAction::Background);
  run(ToolbarAction::Settings);
  run(ToolbarAction::PictureInPicture);
  run(ToolbarAction::FullSize);
  // One press each has turned these four on; the second press of the background button below turns
  // it off again.
  EXPECT_TRUE(w.bg_panel_open && w.settings_open && w.pip && w.full_size);
  run(ToolbarAction::Background);
  EXPECT_FALSE(w.bg_panel_open);
  std::vector<uint8_t> layouts;
  // The layout steps through 0, 1 and 2 and returns to 0, so after three presses the start is
  // reached again.
  for (int i = 0; i < 3; ++i) {
    run(ToolbarAction::Layout);
    layouts.push_back(w.share_layout);
  }
  EXPECT_EQ(layouts, (std::vector<uint8_t>{1, 2, 0}));
  // Bytes past the table do nothing.
  MeetWindowState before = w;
  leiste::run_toolbar_action(16, in, w, out);
  leiste::run_toolbar_action(255, in, w, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.share_layout, before.share_layout);
}

// toolbar_facts draws on two sources: the meeting's view gives grants, offer and shares, and the
// window state gives the arrangement and the small window.
TEST(Toolbar, FactsFromTheInput) {
  MeetView in;
  MeetWindowState w;
  in.background.kind = 3;
  in.control_holders = {{5, "Ben"}, {6, "Clara"}};
  in.control_offer = ControlOffer{"Dora", "1234"};
  in.shares = {{2, "Ben"}};
  in.tiles.resize(4);
  w.share_layout = 2;
  w.pip = true;
  auto f = leiste::toolbar_facts(in, w);
  EXPECT_TRUE(f.background_effect);
  EXPECT_EQ(f.granted, (std::vector<std::string>{"Ben", "Clara"}));
  EXPECT_EQ(f.grant->first, "Dora");
  // One entry in shares is enough; it does not matter here whose screen it is.
  EXPECT_TRUE(f.screen_on_show);
  EXPECT_EQ(f.arrangement, 2);
  EXPECT_TRUE(f.compact_on);
  in.background.kind = 4;  // another choice text counts as none
  EXPECT_FALSE(leiste::toolbar_facts(in, w).background_effect);
}

// ---------------------------------------------------------------- compact window

TEST(CompactWindow, CardsInOrderCappedAtThree) {
  // Five candidates for three cards. Control requests come first, then waiting people, then the
  // chat line, so the second guest and the chat are the ones left out.
  MeetView in;
  in.control_requests = {{11, "Ben"}, {12, "Clara"}};
  in.waiting = {{21, "Gast"}, {22, "Gast 2"}};
  in.unread = 1;
  in.chat = {{"Ben", "hallo", 11, false, DeliveryState::Delivered}};
  auto cards = compact_cards(in);
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[0].text, "Ben möchte steuern");
  // The card carries its answers as complete actions with the person's number filled in; the
  // window only has to return the one that was pressed.
  EXPECT_EQ(std::get<act::AnswerControl>(*cards[0].allow).number, 11u);
  EXPECT_TRUE(std::get<act::AnswerControl>(*cards[0].allow).allow);
  EXPECT_FALSE(std::get<act::AnswerControl>(*cards[0].decline).allow);
  EXPECT_EQ(cards[1].text, "Clara möchte steuern");
  EXPECT_EQ(cards[2].text, "Gast wartet vor der Tür");
  EXPECT_EQ(std::get<act::Admit>(*cards[2].allow).number, 21u);
  EXPECT_EQ(std::get<act::Deny>(*cards[2].decline).number, 21u);

  // Only one request: the waiting person and the chat card follow.
  in.control_requests.resize(1);
  in.waiting.resize(1);
  cards = compact_cards(in);
  ASSERT_EQ(cards.size(), 3u);
  // The chat card informs and offers no choice, so both answers are empty and no buttons can be
  // drawn from it.
  EXPECT_EQ(cards[2].text, "Ben: hallo");
  EXPECT_FALSE(cards[2].allow);
  EXPECT_FALSE(cards[2].decline);
}

// The chat card shows the newest line from somebody else and needs unread lines. Names and texts
// are cut by characters, and the ellipsis counts towards the limit.
TEST(CompactWindow, ChatCardAndShorteningByCharacters) {
  MeetView in;
  in.unread = 2;
  in.chat = {{"Ben", "älter", 2, false, DeliveryState::Delivered},
             {"Ich", "meins", 1, true, DeliveryState::Delivered}};
  auto cards = compact_cards(in);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].text, "Ben: älter");  // the own newer line is skipped
  in.unread = 0;
  // The line is still in the chat, but with nothing unread there is no card.
  EXPECT_TRUE(compact_cards(in).empty());
  in.unread = 5;
  in.chat = {{"Ich", "meins", 1, true, DeliveryState::Delivered}};
  // A count of unread lines with only own lines in the chat must not produce an empty card.
  EXPECT_TRUE(compact_cards(in).empty());

  MeetView r;
  std::string twenty;
  // Two bytes per character, so 20 characters are 40 bytes; a cut by bytes would end too early or
  // split a letter.
  for (int i = 0; i < 20; ++i) twenty += "Ä";
  std::string eighteen(18, 'x');
  r.control_requests = {{1, twenty}, {2, eighteen}};
  r.waiting = {{3, std::string(17, 'w')}};
  cards = compact_cards(r);
  ASSERT_EQ(cards.size(), 3u);
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += "Ä";
  // The limit for a request is 18: 20 characters become 17 and the ellipsis, while exactly 18 stay
  // whole.
  EXPECT_EQ(cards[0].text, seventeen + "… möchte steuern");
  EXPECT_EQ(cards[1].text, eighteen + " möchte steuern");
  // A waiting name has 16: 17 characters become 15 and the ellipsis.
  EXPECT_EQ(cards[2].text, std::string(15, 'w') + "… wartet vor der Tür");
  MeetView c;
  c.unread = 1;
  c.chat = {{std::string(13, 's'), std::string(27, 't'), 2, false, DeliveryState::Delivered}};
  // Sender and text are cut separately, to 12 and 26: 13 becomes 11 and the ellipsis, 27 becomes
  // 25 and the ellipsis.
  EXPECT_EQ(compact_cards(c)[0].text, std::string(11, 's') + "…: " + std::string(25, 't') + "…");
}

TEST(CompactWindow, TilesAndTheirRectangles) {
  MeetView in;
  in.tiles.resize(3);
  in.tiles[0] = {"Ich", "", 1, false, false, false, true, false, true, false};
  in.tiles[1].name = "Ben";
  in.tiles[2].name = "Clara";
  // The own tile is first in the view but comes last here and is labelled "Du" in place of the
  // name; with false it is left out.
  auto shown = compact_tiles(in, true);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].name, "Ben");
  EXPECT_EQ(shown[2].name, "Du");
  EXPECT_TRUE(shown[2].is_self);
  EXPECT_EQ(compact_tiles(in, false).size(), 2u);

  // Two tiles between 0 and 306: h = (306 - 18) / 2 = 144.
  auto rects = compact_tile_rects(0, 200, 0, 306, 2);
  ASSERT_EQ(rects.size(), 2u);
  // Each tile is inset by 6 at the sides and has 6 above it: the first ends at 6 + 144 = 150, the
  // second runs from 156 to 300.
  EXPECT_EQ(rects[0], (Rect{6, 6, 194, 150}));
  EXPECT_EQ(rects[1], (Rect{6, 156, 194, 300}));
  // Tiles are at least 40 high; drawing stops at the first that would pass the limit.
  EXPECT_EQ(compact_tile_rects(0, 200, 0, 100, 5).size(), 2u);
  // The smallest tile needs 6 + 40 = 46, so 45 holds none. With five tiles in 100 the share of
  // 12.8 is raised to 40: the first two end at 46 and 92, and a third at 138 would pass the limit.
  EXPECT_TRUE(compact_tile_rects(0, 200, 0, 45, 1).empty());
  EXPECT_EQ(compact_tile_rects(0, 200, 0, 46, 1).size(), 1u);
  EXPECT_FLOAT_EQ(compact_cards_height(3), 144);

  auto t = dark();
  EXPECT_EQ(compact_button_fill(t, false, false, false), rgba(0x232731));
  // Truncated and not rounded: 35 x 0.9 = 31.5 gives 31, which is 0x1F. For the hover below, 35 x
  // 1.25 = 43.75 gives 43, which is 0x2B.
  EXPECT_EQ(compact_button_fill(t, false, true, false), rgba(0x1F232C));  // x 0.9, truncated
  EXPECT_EQ(compact_button_fill(t, false, false, true), rgba(0x2B303D));  // x 1.25, truncated
  EXPECT_EQ(compact_button_fill(t, true, false, false), t.danger);
  // On the red button the icon is white on both presets, since the theme's own text colour would
  // change with them.
  EXPECT_EQ(compact_button_icon(t, true, false), rgba(0xFFFFFF));
  EXPECT_EQ(compact_button_icon(light(), true, false), rgba(0xFFFFFF));
  EXPECT_EQ(compact_button_icon(t, false, true), t.danger);
  EXPECT_EQ(compact_button_icon(t, false, false), t.palette.text);
}

// ---------------------------------------------------------------- pre-join and waiting

TEST(PreJoinGeometry, CardPreviewAndThumbnails) {
  // The card is 600 wide at most and takes the whole width of a narrower window.
  EXPECT_FLOAT_EQ(prejoin_card_width(1280), 600);
  EXPECT_FLOAT_EQ(prejoin_card_width(500), 500);
  EXPECT_FLOAT_EQ(prejoin_top_space(700), 70);
  EXPECT_FLOAT_EQ(prejoin_top_space(560), 10);
  // The samples agree with half of the height above 560, but at least 10: (600.1 - 560) / 2 =
  // 20.05. In steps of 1/32 that is 641.6, rounded to 642, or 20.0625.
  EXPECT_FLOAT_EQ(prejoin_top_space(600.1f), 20.0625f);  // 20.05 to the nearest 1/32
  // 16:9 of the width, held between 120 and 320: 560 gives 315, 600 would give 337.5 and is cut,
  // 150 would give about 84 and is raised.
  EXPECT_FLOAT_EQ(preview_height(560), 315);
  EXPECT_FLOAT_EQ(preview_height(600), 320);
  EXPECT_FLOAT_EQ(preview_height(150), 120);
  EXPECT_FLOAT_EQ(thumbnail_size(560), 84);
  EXPECT_FLOAT_EQ(thumbnail_size(500), 76);
  EXPECT_FLOAT_EQ(thumbnail_size(300), 64);
  EXPECT_EQ(prejoin_title_line("  ", "482"), "Meeting 482");
  EXPECT_EQ(prejoin_title_line(" Weekly ", "482"), "Weekly · Meeting 482");
}

// Compares the picture's proportions with the preview's. Close ones fill the rectangle and lose
// edges through the texture coordinates; distant ones are shown whole inside a smaller rectangle.
TEST(PreJoinGeometry, LetterboxOrCrop) {
  Rect r{0, 0, 560, 315};  // 16:9
  auto same = preview_fit(1920, 1080, r);
  EXPECT_FALSE(same.letterbox);
  EXPECT_EQ(same.rect, r);
  EXPECT_FLOAT_EQ(same.u0, 0);
  EXPECT_FLOAT_EQ(same.u1, 1);
  EXPECT_FLOAT_EQ(same.v0, 0);
  EXPECT_FLOAT_EQ(same.v1, 1);
  // 4:3 is more than 20 % apart: whole, centred, bands left and right.
  auto box = preview_fit(1600, 1200, r);
  EXPECT_TRUE(box.letterbox);
  // 315 high at 4:3 is 420 wide, which leaves 140, or 70 on each side.
  EXPECT_FLOAT_EQ(box.rect.w(), 420);
  EXPECT_FLOAT_EQ(box.rect.x0, 70);
  EXPECT_FLOAT_EQ(box.rect.h(), 315);
  EXPECT_FLOAT_EQ(box.u1 - box.u0, 1);
  // 15 % wider: fills, losing its left and right edges.
  auto wide = preview_fit(1920 * 1.15f, 1080, r);
  EXPECT_FALSE(wide.letterbox);
  // 1 / 1.15, about 0.87, of the width remains visible, so roughly 0.065 is cut at each side; the
  // height is untouched.
  EXPECT_NEAR(wide.u0, (1 - 1 / 1.15) / 2, 1e-5);
  EXPECT_NEAR(wide.u1, (1 + 1 / 1.15) / 2, 1e-5);
  EXPECT_FLOAT_EQ(wide.v0, 0);
  // 10 % taller: fills, losing top and bottom.
  auto tall = preview_fit(1920, 1080 * 1.1f, r);
  EXPECT_FALSE(tall.letterbox);
  // 1 / 1.1, about 0.91, of the height remains, so roughly 0.045 goes at the top and as much at
  // the bottom.
  EXPECT_NEAR(tall.v0, (1 - 1 / 1.1) / 2, 1e-5);
  EXPECT_FLOAT_EQ(tall.u0, 0);
  // A picture far taller than the preview: bands above and below are none, left and right there are.
  auto portrait = preview_fit(360, 640, r);
  EXPECT_TRUE(portrait.letterbox);
  EXPECT_FLOAT_EQ(portrait.rect.h(), 315);
  // 315 x 360 / 640 is about 177.
  EXPECT_LT(portrait.rect.w(), 200);
}

TEST(PreJoinGeometry, LevelBarThreshold) {
  // The bar is level times width, but a level as small as 0.003 draws nothing, so quiet noise does
  // not make it flicker. Levels above 1 and below 0 are held to the bar's ends.
  EXPECT_FLOAT_EQ(level_width(0.005f, 300), 1.5f);
  EXPECT_FLOAT_EQ(level_width(0.003f, 300), 0);
  EXPECT_FLOAT_EQ(level_width(2.0f, 300), 300);
  EXPECT_FLOAT_EQ(level_width(-1.0f, 300), 0);
  // Not a number fails each comparison, so a plain clamp would let it through into the geometry;
  // it has to give 0.
  EXPECT_FLOAT_EQ(level_width(std::nanf(""), 300), 0);
}

TEST(WaitingGeometry, CardTopAndDots) {
  EXPECT_FLOAT_EQ(waiting_card_width(400), 400);
  EXPECT_FLOAT_EQ(waiting_card_width(1000), 420);
  EXPECT_FLOAT_EQ(waiting_top_space(300), 30);
  EXPECT_FLOAT_EQ(waiting_top_space(200), 12);
  EXPECT_FLOAT_EQ(waiting_top_space(720), 240);
  // At 3t = pi/2 the first dot is at its highest (full accent); the others trail by 0.55 rad.
  auto dots = waiting_dots(M_PI / 6);
  ASSERT_EQ(dots.size(), 3u);
  EXPECT_FLOAT_EQ(dots[0].dx, 8);
  EXPECT_FLOAT_EQ(dots[1].dx, 22);
  EXPECT_FLOAT_EQ(dots[2].dx, 36);
  EXPECT_NEAR(dots[0].rise, 3, 1e-5);
  EXPECT_NEAR(dots[0].factor, 1, 1e-5);
  // The expected value worked out apart from the code: sin(pi/2 - 0.55) is about 0.853, so s1 is
  // about 0.926, the rise about 2.78 and the factor about 0.95.
  double s1 = std::sin(M_PI / 2 - 0.55) / 2 + 0.5;
  EXPECT_NEAR(dots[1].rise, 3 * s1, 1e-5);
  EXPECT_NEAR(dots[1].factor, 0.35 + 0.65 * s1, 1e-5);
  // The opposite end of the swing: the sine is -1, so the dot rests at 0 and its colour keeps 0.35
  // of the accent instead of vanishing.
  auto low = waiting_dots(-M_PI / 6);
  EXPECT_NEAR(low[0].rise, 0, 1e-5);
  EXPECT_NEAR(low[0].factor, 0.35, 1e-5);
}

// ---------------------------------------------------------------- test pictures

TEST(TestPictures, CheckerboardPixelsByHand) {
  // Reads one pixel as four bytes. y is widened before the multiplication so the index is computed
  // in size_t.
  auto px = [](const TestPattern& p, uint32_t x, uint32_t y) {
    size_t i = (size_t(y) * p.width + x) * 4;
    return std::array<uint8_t, 4>{p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], p.rgba[i + 3]};
  };
  using A = std::array<uint8_t, 4>;
  // The character is the seed: 'Z' is 90, so the two colours use 90 and 255 - 90 = 165. Cells are
  // 32 pixels wide and high, blue where column plus row is even and red where it is odd.
  auto kam = test_pattern(640, 360, 'Z');
  ASSERT_EQ(kam.rgba.size(), 640u * 360 * 4);
  EXPECT_EQ(px(kam, 0, 0), (A{90, 90, 165, 255}));
  EXPECT_EQ(px(kam, 31, 31), (A{90, 90, 165, 255}));
  EXPECT_EQ(px(kam, 32, 0), (A{165, 90, 90, 255}));
  EXPECT_EQ(px(kam, 0, 32), (A{165, 90, 90, 255}));
  EXPECT_EQ(px(kam, 32, 32), (A{90, 90, 165, 255}));
  EXPECT_EQ(px(kam, 639, 359), (A{90, 90, 165, 255}));  // cells 19 + 11 = even
  auto schirm = test_pattern(1920, 1080, '(');
  EXPECT_EQ(px(schirm, 0, 0), (A{40, 40, 215, 255}));
  EXPECT_EQ(px(schirm, 1919, 1079), (A{40, 40, 215, 255}));  // cells 59 + 33: even
  EXPECT_EQ(px(schirm, 1919, 1055), (A{215, 40, 40, 255}));  // cells 59 + 32: odd
  auto s43 = test_pattern(1600, 1200, '<');
  EXPECT_EQ(px(s43, 0, 0), (A{60, 60, 195, 255}));
  // Column 40 / 32 = 1 and row 0 add up to 1, which is odd. The seed '<' is 60, hence 195 and 60.
  EXPECT_EQ(px(s43, 40, 10), (A{195, 60, 60, 255}));
  EXPECT_TRUE(test_pattern(0, 5, 1).rgba.empty());
}

// Replaces the texture functions with ones that keep a record, then follows the three pictures
// from upload to release.
TEST(TestPictures, PictureSetTableAndTexturesFreedWithTheLastHandle) {
  struct Uploads {
    std::vector<std::pair<uint32_t, uint32_t>> made;
    std::vector<uint64_t> freed;
  };
  // Static so that the lambdas below can use it without a capture. It therefore survives a
  // repeated run of the test and is emptied on the next line.
  static Uploads up;
  up = {};
  main::TextureApi api;
  api.create = [](const uint8_t* px, uint32_t w, uint32_t h) {
    up.made.emplace_back(w, h);
    EXPECT_EQ(px[0], w == 640 ? 90 : w == 1920 ? 40 : 60);  // the seed's first cell
    // Ids count up from 1, so each upload gets its own and 0 is not handed out.
    return uint64_t(up.made.size());
  };
  api.update = [](uint64_t, const uint8_t*, uint32_t, uint32_t) {};
  api.destroy = [](uint64_t id) { up.freed.push_back(id); };
  // Has to happen before test_pictures() is called, because that is where the uploads are made.
  main::set_texture_api(api);
  {
    // The inner block ends the handles' life while the recording functions are still installed;
    // released after the reset below, they would not reach them.
    MeetPictures pics = test_pictures();
    EXPECT_EQ(up.made, (std::vector<std::pair<uint32_t, uint32_t>>{{640, 360}, {1920, 1080}, {1600, 1200}}));
    ASSERT_TRUE(pics.own_camera);
    EXPECT_EQ(pics.own_camera->name, "pruef_kam");
    ASSERT_EQ(pics.cameras.size(), 6u);
    // The six cameras and the own one are the same handle, which is why seven places need just one
    // upload.
    for (uint64_t n = 1; n <= 6; ++n) EXPECT_EQ(pics.cameras.at(n), pics.own_camera) << n;
    EXPECT_FALSE(pics.cameras.count(7));
    ASSERT_EQ(pics.screens.size(), 2u);
    EXPECT_EQ(pics.screens.at(1)->name, "pruef_schirm");
    EXPECT_EQ(pics.screens.at(1)->width, 1920u);
    EXPECT_EQ(pics.screens.at(2)->name, "pruef_schirm43");
    EXPECT_EQ(pics.screens.at(2)->height, 1200u);
    EXPECT_TRUE(pics.backgrounds.empty());
    // A second handle on the 4:3 screen. Emptying pics then frees the camera and the other screen,
    // and the third texture goes only when this handle is reset.
    TextureRef kept = pics.screens.at(2);
    pics = MeetPictures{};
    EXPECT_EQ(up.freed.size(), 2u);  // the screen still held stays
    kept.reset();
    EXPECT_EQ(up.freed.size(), 3u);
  }
  // Takes the recording functions out again, so later tests do not call into this one.
  main::set_texture_api({});
}

}  // namespace
