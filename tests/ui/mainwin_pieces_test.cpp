// The pure pieces of the main window: the input queue's frame split, the icon
// set, the widgets' colours and geometry, and the small file formats.
#include <gtest/gtest.h>

#include <set>

#include "app/gui_frame.hpp"
#include "service/link.hpp"
#include "ui/app.hpp"
#include "gui/icons.hpp"
#include "gui/svg_render.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace {

using main::InputEvent;

// The toolkit reads button state once per frame, so a press and release taken together would
// cancel out and the click would be lost.
TEST(InputQueue, APressAndItsReleaseNeverShareAFrame) {
  main::InputQueue q;
  main::InputState s;
  q.push(main::PointerMoved{10, 20});
  q.push(main::PointerButton{0, true, 10, 20});
  q.push(main::PointerButton{0, false, 10, 20});
  q.push(main::TextTyped{'a'});
  auto f1 = q.take_frame(s);
  // The move and the press; the release ends the frame's share and stays queued.
  EXPECT_EQ(f1.size(), 2u);
  EXPECT_TRUE(s.buttons[0]);
  EXPECT_EQ(s.x, 10);
  auto f2 = q.take_frame(s);
  EXPECT_EQ(f2.size(), 2u) << "the release and the text after it";
  EXPECT_FALSE(s.buttons[0]);
  ASSERT_EQ(s.text.size(), 1u);
  auto f3 = q.take_frame(s);
  EXPECT_TRUE(f3.empty());
  EXPECT_TRUE(s.text.empty()) << "typed text belongs to one frame only";
}

// Only a second change of the same key or button ends a frame. Here key 257 goes down and its
// release has to wait, while button 1 and both wheel steps pass with the press.
TEST(InputQueue, KeysSplitLikeButtonsAndOtherButtonsAndWheelGoTogether) {
  main::InputQueue q;
  main::InputState s;
  q.push(main::KeyChanged{257, true, 0});
  q.push(main::PointerButton{1, true, 0, 0});
  q.push(main::Scrolled{0, 1});
  q.push(main::Scrolled{0, 2});
  q.push(main::KeyChanged{257, false, 0});
  q.push(main::KeyChanged{600, true, 0});  // out of range: ignored, not stuck
  // The key press, the button and two wheel steps. The release and the unknown key 600 are left
  // for the second frame.
  EXPECT_EQ(q.take_frame(s).size(), 4u);
  EXPECT_TRUE(s.keys[257]);
  EXPECT_TRUE(s.buttons[1]);
  // Wheel steps within a frame add up, 1 + 2 = 3, and the sum starts again from zero in the next
  // frame.
  EXPECT_EQ(s.wheel_y, 3);
  EXPECT_EQ(q.take_frame(s).size(), 2u);
  EXPECT_FALSE(s.keys[257]);
  EXPECT_EQ(s.wheel_y, 0);
  EXPECT_TRUE(q.empty());
}

TEST(Frame, TheNewestScreenshotOfTheFrameIsFoundAndRepaintsKeepTheEarliest) {
  main::Frame f;
  EXPECT_EQ(f.screenshot(), nullptr);
  main::FramePicture a, b;
  a.width = 1;
  b.width = 2;
  f.events.push_back(main::Screenshot{a});
  f.events.push_back(main::PointerMoved{});
  // A move lies between the two pictures, so the search has to step over other events and still
  // return the later one.
  f.events.push_back(main::Screenshot{b});
  ASSERT_NE(f.screenshot(), nullptr);
  EXPECT_EQ(f.screenshot()->width, 2u);
  // A fixed time point instead of the real clock makes the expected deadline exact.
  base::Clock::time_point t0(std::chrono::seconds(5));
  f.request_repaint_after(std::chrono::milliseconds(250), t0);
  // Later than the 250 ms already asked for, so it changes nothing; the 16 ms after it moves the
  // deadline forward.
  f.request_repaint_after(std::chrono::milliseconds(500), t0);
  f.request_repaint_after(std::chrono::milliseconds(16), t0);
  EXPECT_EQ(*f.repaint_at, t0 + std::chrono::milliseconds(16));
}

TEST(Icons, TheTableHoldsSixtySevenDistinctWhiteDrawingsThatAllRender) {
  auto table = widgets::icon_table();
  ASSERT_EQ(table.size(), 67u);
  std::set<std::string_view> names;
  for (const auto& e : table) {
    // insert reports false in second when the name is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_GE(e.svg.size(), 180u) << e.name;
    EXPECT_LE(e.svg.size(), 592u) << e.name;
    EXPECT_NE(e.svg.find("viewBox=\"0 0 24 24\""), std::string_view::npos) << e.name;
    // Only the opening svg tag is searched, because shapes inside may well have a width and
    // height.
    std::string_view root = e.svg.substr(0, e.svg.find('>'));
    // The leading space matters: without it stroke-width would match too.
    EXPECT_EQ(root.find(" width=\""), std::string_view::npos) << e.name;
    EXPECT_EQ(root.find(" height=\""), std::string_view::npos) << e.name;
    std::vector<uint8_t> px;
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(ui::render_svg(e.svg, 24, 24, px, w, h)) << e.name;
    size_t lit = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
      // Pixels are four bytes with alpha last. Faint edge pixels are left out, and only clearly
      // visible ones must be white.
      if (px[i + 3] > 128) {
        ++lit;
        EXPECT_EQ(px[i], 255) << e.name << ": drawn in white so that the tint sets the colour";
      }
    }
    EXPECT_GT(lit, 8u) << e.name << " draws something";
  }
  std::string_view filled[] = {"dots", "grip"};
  for (auto n : filled) EXPECT_NE(widgets::icon(n, 16, {}).svg.find("fill=\"#fff\""), std::string_view::npos);
  EXPECT_NE(widgets::icon("chevron-down", 16, {}).svg.find("stroke-width=\"2\""), std::string_view::npos);
}

TEST(Icons, LookupIsExactWithHomeAsTheFallback) {
  // Lookup neither ignores case nor accepts a prefix: Home, cop and the empty name all end at the
  // home icon, the first only because it is the fallback.
  struct Case {
    std::string_view asked, uri;
  } cases[] = {{"copy", "bytes://vn-icon-copy.svg"},
               {"monitor-n", "bytes://vn-icon-monitor-n.svg"},
               {"nonexistent", "bytes://vn-icon-home.svg"},
               {"Home", "bytes://vn-icon-home.svg"},
               {"cop", "bytes://vn-icon-home.svg"},
               {"", "bytes://vn-icon-home.svg"}};
  for (const auto& c : cases) EXPECT_EQ(widgets::icon(c.asked, 16, {}).uri, c.uri) << c.asked;
  auto a = widgets::icon("eye", 15, {1, 2, 3, 255});
  auto b = widgets::icon("eye", 15, {200, 0, 0, 255});
  EXPECT_EQ(a.uri, b.uri);
  // Compares addresses, not text: both icons must point at the same drawing. The colour may live
  // only in the tint, or each colour would need a texture of its own.
  EXPECT_EQ(a.svg.data(), b.svg.data()) << "one drawing, tinted when drawn";
  EXPECT_NE(a.tint, b.tint);
  EXPECT_EQ(widgets::icon("nonexistent", 16, {}).svg, widgets::icon("home", 16, {}).svg);
}

TEST(Widgets, ColourTimesFRoundsHalfUpAndClamps) {
  // Alpha is scaled along with the colours. In the first case 47 * 0.14 = 6.58 becomes 7 and 255 *
  // 0.14 = 35.7 becomes 36.
  struct Case {
    main::Rgba c;
    float f;
    main::Rgba want;
  } cases[] = {{{47, 134, 255, 255}, 0.14f, {7, 19, 36, 36}},
               {{34, 197, 94, 255}, 0.6f, {20, 118, 56, 153}},
               {{10, 10, 10, 10}, 0.05f, {1, 1, 1, 1}},  // 0.5 rounds up
               {{200, 200, 200, 200}, 2.0f, {255, 255, 255, 255}},
               {{1, 2, 3, 4}, 0.0f, {0, 0, 0, 0}}};
  for (const auto& c : cases) EXPECT_EQ(ui::scale(c.c, c.f), c.want);
}

TEST(Widgets, BadgeColoursFollowTheHighlight) {
  auto dark = main::preset_palette("dunkel");
  auto normal = widgets::card_colours(false, dark);
  EXPECT_EQ(normal.fill, (main::Rgba{35, 39, 49, 255}));
  EXPECT_EQ(normal.stroke, (main::Rgba{45, 50, 61, 255}));
  EXPECT_EQ(normal.text, (main::Rgba{154, 163, 181, 255}));
  // A highlighted badge takes all three colours from the palette's green: full for the text, 0.14
  // for the fill and 0.6 for the outline.
  auto hi = widgets::card_colours(true, dark);
  EXPECT_EQ(hi.text, dark.green);
  EXPECT_EQ(hi.fill, ui::scale(dark.green, 0.14f));
  EXPECT_EQ(hi.stroke, ui::scale(dark.green, 0.6f));
}

TEST(Widgets, CheckBoxGeometryAndColours) {
  auto dark = main::preset_palette("dunkel");
  auto light = main::preset_palette("hell");
  // Without text the width is the 17 pixel box plus a gap of 9. The height is the larger of box
  // and text, so text 20 high gives 20.
  EXPECT_EQ(widgets::check_box_size({0, 0}).x, 26);
  EXPECT_EQ(widgets::check_box_size({0, 0}).y, 17);
  EXPECT_EQ(widgets::check_box_size({50, 20}).y, 20);
  // The rectangle's middle row is 60. The box therefore starts at 60 - 8.5 = 51.5, and text 14
  // high starts at 60 - 7 = 53. The mark is placed around the box's centre at x 108.5, with
  // offsets that are fractions of 17, such as 0.3 * 17 = 5.1.
  auto l = widgets::check_box_look({100, 50}, {176, 70}, 14, true, false, dark);
  EXPECT_FLOAT_EQ(l.box_min.y, 51.5f);
  EXPECT_FLOAT_EQ(l.box_max.x, 117);
  EXPECT_FLOAT_EQ(l.mark[0].x, 108.5f - 5.1f);
  EXPECT_FLOAT_EQ(l.mark[1].y, 64.08f);
  EXPECT_FLOAT_EQ(l.mark[2].y, 60 - 3.825f);
  EXPECT_FLOAT_EQ(l.text_pos.x, 126);
  EXPECT_FLOAT_EQ(l.text_pos.y, 53);
  EXPECT_EQ(l.fill, dark.accent);
  EXPECT_FLOAT_EQ(l.stroke_width, 1.4f);
  // Hovering widens the outline to 2 and turns it to the accent colour; it tints the fill only
  // while the box is unchecked. An idle unchecked box differs between the dark and the light
  // palette in both fill and outline.
  struct Case {
    bool checked, hovered;
    const main::ThemePalette* p;
    main::Rgba fill, stroke;
    float width;
  } cases[] = {
      {false, false, &dark, dark.field, dark.border, 1.4f},
      {false, false, &light, light.faint, ui::scale(light.text_muted, 0.85f), 1.4f},
      {false, true, &dark, ui::scale(dark.accent, 0.12f), dark.accent, 2.0f},
      {true, true, &light, light.accent, light.accent, 2.0f},
  };
  for (const auto& c : cases) {
    auto k = widgets::check_box_look({0, 0}, {26, 17}, 0, c.checked, c.hovered, *c.p);
    EXPECT_EQ(k.fill, c.fill);
    EXPECT_EQ(k.stroke, c.stroke);
    EXPECT_FLOAT_EQ(k.stroke_width, c.width);
  }
}

TEST(Widgets, DeviceIconAndTitleAndDetail) {
  // Matching ignores case and finds the word anywhere in the name. All other names, the empty one
  // included, get the monitor.
  struct Case {
    std::string_view name, icon;
  } icons[] = {{"MacBook Pro", "laptop"}, {"NOTEBOOK-7", "laptop"}, {"Laptop", "laptop"},
               {"Office PC", "monitor"},  {"", "monitor"}};
  for (const auto& c : icons) EXPECT_EQ(widgets::device_icon(c.name), c.icon) << c.name;
  struct Detail {
    std::string_view title, detail;
    // No value means that no second line is drawn. Title and detail are both trimmed before they
    // are compared, so spaces alone do not make them differ, and the detail shown is the trimmed
    // one.
    std::optional<std::string_view> shown;
  } details[] = {{"Büro", "", std::nullopt},
                 {"Büro", "  \t", std::nullopt},
                 {"Büro", "  Büro ", std::nullopt},
                 {" Büro", "Büro", std::nullopt},
                 {"Büro", " Lager ", "Lager"}};
  for (const auto& d : details) EXPECT_EQ(widgets::detail_line(d.title, d.detail), d.shown) << d.detail;
}

TEST(AppFiles, ViewerViewText) {
  // 0 stands for text that was not accepted. Space and line ends around the text are dropped, but
  // a sign is refused, and so is a plain number outside the accepted set, such as z80. The long
  // numbers check that overflow is rejected and does not wrap to some valid view.
  struct Case {
    std::string_view text;
    uint16_t view;
  } cases[] = {{" 1:1\n", 1}, {"z75", 75},  {"z50", 50},   {"z200\r\n", 200}, {"z80", 0},
               {"z+75", 0},   {"z-75", 0},  {"z", 0},      {"zoom", 0},       {"", 0},
               {"z65536", 0}, {"z100000000000000000000", 0}, {"\xff\xfe", 0}};
  for (const auto& c : cases) EXPECT_EQ(app_core::parse_viewer_view(c.text), c.view) << c.text;
}

TEST(Links, InboxLinksParse) {
  // Outer spaces, the closing slash and the spaces between the digit groups all go, leaving nine
  // digits.
  auto c = applink::parse("  ondara://control/497 628 420/ ");
  ASSERT_TRUE(c);
  EXPECT_EQ(std::get<applink::Control>(*c).id, "497628420");
  // The scheme also works without slashes, and dashes in the id are allowed. When pass appears
  // twice the last one counts, and its broken escape %zz is kept as typed.
  auto m = applink::parse("vantora:meet/482-913-770?x=1&pass=a%20b+c&pass=z%zz");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<applink::Meet>(*m).pass, "z%zz");
  // Setup codes keep their case, dash and underscore.
  auto s = applink::parse("ondara://setup/Ab-3_xy");
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<applink::Setup>(*s).code, "Ab-3_xy");
  // In order: a scheme in capitals, an id that is too short, a code that is too short, a character
  // not allowed in codes, a missing meeting id, a foreign scheme, empty text and a byte that is
  // not valid UTF-8.
  for (std::string_view bad : {"ONDARA://control/123456789", "ondara://control/12345", "ondara://setup/abc",
                               "ondara://setup/ab$def", "ondara://meet/", "http://x", "", "\xff"}) {
    EXPECT_FALSE(applink::parse(bad)) << bad;
  }
}

}  // namespace
