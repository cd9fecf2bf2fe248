// The small screen fragments in a toolkit context without a window: the text
// they draw (through the toolkit's text log), what a click changes in the
// caller's values, and the colours and sizes that reach the draw list.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <map>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "meet/ui/meet_notice.hpp"
#include "ui/org_choices.hpp"
#include "ui/session_fragments.hpp"
#include "tests/support/ui_frames.hpp"

namespace {

using Draw = std::function<void()>;

// The fixture draws a fragment one frame at a time, and the tests read either the text that frame
// logged or the draw list it left behind, so a check on colours concerns the latest frame. The
// language is set to German again after a test, so one that switched to English does not hand that
// on to the next.
class Gui : public ::testing::Test {
 protected:
  void SetUp() override { i18n::set_language(i18n::kGerman); }
  void TearDown() override { i18n::set_language(i18n::kGerman); }

  // One frame with `draw` inside a plain window; the text lines it drew.
  std::vector<std::string> frame(const Draw& draw) { return ui_.frame(draw); }

  // The rows of the clickable entries from top to bottom, found by hovering.
  std::vector<float> entry_rows(const Draw& draw) {
    // The first and last pixel row on which an entry was hovered, by item ID. The map sorts by ID,
    // which says nothing about position, so `order` keeps the sequence in which the scan met the
    // entries.
    std::map<ImGuiID, std::pair<float, float>> span;
    std::vector<ImGuiID> order;
    // One whole frame per pixel row, because the toolkit works out hovering while the items are
    // being submitted. The bound equals the 560 given to `ui_`, and x = 60 has to lie inside the
    // entries.
    for (float y = 0; y < 560; y += 1) {
      ImGui::GetIO().MousePos = ImVec2(60, y);
      frame(draw);
      ImGuiID id = GImGui->HoveredId;
      // ID 0 means nothing is hovered, as over a heading or a gap, so those rows add no entry.
      if (!id) continue;
      if (!span.count(id)) {
        order.push_back(id);
        span[id] = {y, y};
      }
      span[id].second = y;
    }
    std::vector<float> rows;
    // The middle of the hovered span: an entry met from y = 40 to y = 56 yields 48, well away from
    // its neighbours.
    for (ImGuiID id : order) rows.push_back((span[id].first + span[id].second) / 2);
    // With the mouse parked outside, later frames draw no entry as hovered.
    ImGui::GetIO().MousePos = ImVec2(-1000, -1000);
    return rows;
  }

  // Takes four frames: hover, press, release, and one with the mouse away. Press and release need
  // frames of their own because the toolkit derives a click from the change between two frames.
  // The last frame redraws with the caller's new value and without a hover colour, ready for
  // selected_frames.
  void click(float y, const Draw& draw) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(60, y);
    frame(draw);
    io.MouseDown[0] = true;
    frame(draw);
    io.MouseDown[0] = false;
    frame(draw);
    io.MousePos = ImVec2(-1000, -1000);
    frame(draw);
  }

  // Filled rectangles in the selection colour: the entries drawn selected.
  int selected_frames() const {
    // Taken from the current style, so the count still fits after another palette was applied.
    ImU32 header = ImGui::GetColorU32(ImGuiCol_Header);
    int n = 0;
    const auto& vtx = ui_.draw_list->VtxBuffer;
    for (int i = 0; i + 3 < vtx.Size; ++i) {
      // Four neighbouring vertices of this colour count as one rectangle. The skip of 3 plus the
      // loop's own step moves past it, so 8 such vertices in a row give 2 and not 5.
      if (vtx[i].col == header && vtx[i + 1].col == header && vtx[i + 2].col == header && vtx[i + 3].col == header) {
        ++n;
        i += 3;
      }
    }
    return n;
  }

  testsupport::LoggedUi ui_{ImVec2(800, 600), ImVec2(700, 560), "test"};
};

// The toolkit writes a separator into its text log as this row of dashes.
const std::string kSep = "--------------------------------";

TEST_F(Gui, PcChoiceListDrawsTheTeamViewerHeadingExactlyOnce) {
  using V = std::vector<app_org::Choice>;
  struct Case {
    V entries;
    // The number of leading entries that belong above the separator; the rest go under the
    // TeamViewer heading. With own = 1 the mixed list puts "Büro" above and "TV Eins" below, and
    // an empty part keeps its heading.
    size_t own;
    std::vector<std::string> lines;
  };
  const V three = {{"pc1", "Büro"}, {"pc2", "Laden"}, {"pc3", "Lager"}};
  const V tv = {{"tv:1", "TV Eins"}, {"tv:2", "TV Zwei"}};
  V mixed = {{"pc1", "Büro"}, {"tv:1", "TV Eins"}};
  for (const Case& c : {Case{{}, 0, {"Eigene PCs", kSep, "TeamViewer"}},
                        Case{three, 3, {"Eigene PCs", "Büro", "Laden", "Lager", kSep, "TeamViewer"}},
                        Case{tv, 0, {"Eigene PCs", kSep, "TeamViewer", "TV Eins", "TV Zwei"}},
                        Case{mixed, 1, {"Eigene PCs", "Büro", kSep, "TeamViewer", "TV Eins"}}}) {
    std::string chosen;
    EXPECT_EQ(frame([&] { app_org::pc_choice_list(c.entries, c.own, chosen); }), c.lines) << c.entries.size();
  }
  i18n::set_language(i18n::kEnglish);
  std::string chosen;
  EXPECT_EQ(frame([&] { app_org::pc_choice_list({}, 0, chosen); }),
            (std::vector<std::string>{"Own PCs", kSep, "TeamViewer"}));
}

TEST_F(Gui, PcChoiceClickSetsTheValueNotTheLabel) {
  // Two entries share the label "Laden" but differ in value. Finding three rows therefore also
  // shows that their item IDs differ: equal IDs would merge into one span in entry_rows.
  const std::vector<app_org::Choice> entries = {{"pc1", "Büro"}, {"pc2", "Laden"}, {"tv:9", "Laden"}};
  std::string chosen = "pc1";
  // Captures `chosen` by reference, so the frames inside click both change it and draw its new
  // state.
  Draw draw = [&] { app_org::pc_choice_list(entries, 2, chosen); };
  auto rows = entry_rows(draw);
  ASSERT_EQ(rows.size(), 3u);
  click(rows[2], draw);
  EXPECT_EQ(chosen, "tv:9");
  click(rows[2], draw);  // already selected: nothing changes
  EXPECT_EQ(chosen, "tv:9");
  click(rows[0], draw);
  EXPECT_EQ(chosen, "pc1");

  // Two entries with the same value are shown selected together.
  const std::vector<app_org::Choice> twins = {{"same", "A"}, {"same", "B"}, {"other", "C"}};
  std::string value = "same";
  frame([&] { app_org::pc_choice_list(twins, 3, value); });
  // The highlight follows the value and not the position: two of the three entries carry "same".
  EXPECT_EQ(selected_frames(), 2);
  EXPECT_EQ(app_org::pc_choice_caption(twins, "other"), "C");
  // A value found in no entry gives the prompt to choose something.
  EXPECT_EQ(app_org::pc_choice_caption(twins, "none"), "PC oder TeamViewer-Eintrag wählen …");
}

TEST_F(Gui, HeadingsUseTheMutedPaletteColour) {
  main::Appearance a = main::Appearance::defaults();
  main::apply_appearance(nullptr, a);  // palette only
  std::string chosen;
  frame([&] { app_org::pc_choice_list({}, 0, chosen); });
  // Read after apply_appearance, so the expected colour is the one the fragment was drawn with.
  auto muted = main::theme_palette().text_muted;
  ImU32 want = IM_COL32(muted[0], muted[1], muted[2], muted[3]);
  int glyph_vertices = 0;
  for (const auto& v : ui_.draw_list->VtxBuffer) glyph_vertices += v.col == want;
  // A letter is drawn as four vertices and a blank as none: 19 letters in the two headings make
  // 76. Equality also rules out that something else, such as the separator, uses this colour.
  EXPECT_EQ(glyph_vertices, 4 * int(std::string("EigenePCsTeamViewer").size()));
}

TEST_F(Gui, ShareScopeChoices) {
  uint8_t scope = 0;
  Draw both = [&] { app_org::share_scope_choices(scope, false); };
  EXPECT_EQ(frame(both), (std::vector<std::string>{"nur diese Person", "ihre ganze Organisation"}));
  auto rows = entry_rows(both);
  ASSERT_EQ(rows.size(), 2u);
  click(rows[1], both);
  EXPECT_EQ(scope, 1);

  // Within the own organisation only the first is offered, unselected while the scope is 1.
  Draw one = [&] { app_org::share_scope_choices(scope, true); };
  EXPECT_EQ(frame(one), (std::vector<std::string>{"nur diese Person"}));
  EXPECT_EQ(selected_frames(), 0);
  // Scanned anew, since the rows found for the two-entry layout need not fit this one.
  rows = entry_rows(one);
  ASSERT_EQ(rows.size(), 1u);
  click(rows[0], one);
  EXPECT_EQ(scope, 0);
  frame(one);
  EXPECT_EQ(selected_frames(), 1);

  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(frame(both), (std::vector<std::string>{"only this person", "their whole organisation"}));
  EXPECT_EQ(app_org::share_scope_caption(0), "only this person");
  // 7 is not a value the choices offer; it gets the same caption as 1.
  EXPECT_EQ(app_org::share_scope_caption(7), "their whole organisation");
}

TEST_F(Gui, NoticeLabelFadesEveryByte) {
  EXPECT_EQ(app_meet::faded({255, 255, 255, 255}, 1.0f), (ui_text::Rgba{255, 255, 255, 255}));
  // Alpha is scaled like the colours: 255 * 0.5 = 127.5, rounded up to 128.
  EXPECT_EQ(app_meet::faded({255, 255, 255, 255}, 0.5f), (ui_text::Rgba{128, 128, 128, 128}));
  EXPECT_EQ(app_meet::faded({16, 20, 28, 255}, 0.0f), (ui_text::Rgba{0, 0, 0, 0}));
  // The factor itself may exceed 1; the limit applies to the resulting byte, so 200 * 2 = 400
  // becomes 255 while 10 becomes 20.
  EXPECT_EQ(app_meet::faded({10, 200, 30, 255}, 2.0f), (ui_text::Rgba{20, 255, 60, 255}));
  EXPECT_FLOAT_EQ(app_meet::notice_fade(0.5f), 1.0f);
  EXPECT_NEAR(app_meet::notice_fade(2.1f), 0.5f, 1e-5);
  EXPECT_FLOAT_EQ(app_meet::notice_fade(3.0f), 0.0f);

  // The text itself, no lookup, in the faded colour; half white is white at half opacity.
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(frame([] { app_meet::notice_label("Unbekannt", {255, 255, 255, 255}, 0.5f); }),
            (std::vector<std::string>{"Unbekannt"}));
  int faded = 0;
  // The faded colour holds 128 in all four bytes, but the vertices carry full white with alpha
  // 128, so the colour is not darkened a second time when it is blended.
  for (const auto& v : ui_.draw_list->VtxBuffer) faded += v.col == IM_COL32(255, 255, 255, 128);
  // "Unbekannt" has nine letters of four vertices, 36 in total.
  EXPECT_EQ(faded, 4 * 9);
  frame([] { app_meet::notice_label("Hallo", {255, 255, 255, 255}, 0.0f); });
  for (const auto& v : ui_.draw_list->VtxBuffer) EXPECT_NE(v.col, IM_COL32(255, 255, 255, 255));
}

TEST_F(Gui, BannerTextLooksUpAndWrapsAt460) {
  i18n::set_language(i18n::kEnglish);
  ImVec2 body_size;
  float line = 0;
  auto lines = frame([&] {
    app_session::banner_text("sess.lost_head", "sess.lost_body", {200, 200, 200, 255});
    // Must be read inside the frame and straight after the call: it describes the last item
    // submitted, which is the body and not the heading.
    body_size = ImGui::GetItemRectSize();
    line = ImGui::GetTextLineHeight();
  });
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "No connection to the PC");
  EXPECT_NE(lines[1].find("Nothing has arrived"), std::string::npos);
  EXPECT_LE(body_size.x, 460.0f);
  EXPECT_GT(body_size.y, 2 * line);  // the body runs over several lines

  i18n::set_language(i18n::kGerman);
  // A key without a translation is drawn as it stands, so a missing text shows up on screen
  // instead of leaving a gap.
  lines = frame([] { app_session::banner_text("sess.stall_head", "no.such.key", {1, 2, 3, 255}); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Gerade kommt kein Bild");
  EXPECT_EQ(lines[1], "no.such.key");
}

TEST_F(Gui, BannerTextSizes) {
  float title_h = 0, body_h = 0;
  frame([&] {
    // The short heading text serves as the body too, so it stays on one line and the item's height
    // is that of a single line.
    app_session::banner_text("sess.lost_head", "sess.lost_head", {1, 2, 3, 255});
    body_h = ImGui::GetItemRectSize().y;
  });
  frame([&] {
    ui_text::label("Keine Verbindung zum PC", 14.0f, {1, 1, 1, 255});
    title_h = ImGui::GetItemRectSize().y;
  });
  EXPECT_FLOAT_EQ(title_h, 14.0f);
  EXPECT_FLOAT_EQ(body_h, 12.0f);
}

}  // namespace
