// The shared page pieces drawn headless: their texts, the requester block's
// lines, the cancelled view inside its area, the friends status at the end of
// its line and the session bar's end clear of the bar's other controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "contacts/friends_store.hpp"
#include "tests/support/imgui_headless.hpp"
#include "ui/page_pieces.hpp"
#include "gui/toolkit.hpp"

namespace {

using account::ViewerIdentity;

// Only the name is required. The other fields default to empty, and organisation 0 counts as none
// unless a name comes with it.
ViewerIdentity who(std::string name, std::string email = "", std::string org_name = "", uint32_t org = 0) {
  ViewerIdentity id;
  id.name = std::move(name);
  id.email = std::move(email);
  id.org_name = std::move(org_name);
  id.org = org;
  return id;
}

struct Box {
  // Starts inverted, so the first point merged in sets all four edges. A draw that emits nothing
  // leaves x0 greater than x1.
  float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
};
// Must be called right after the item in question, since the next submitted item replaces the
// rectangle that ImGui reports.
Box last_item() {
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {a.x, a.y, b.x, b.y};
}
// Everything `draw` puts into the current window's draw list.
Box drawn_by(const std::function<void()>& draw) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Vertices are appended, so those from this index on belong to `draw`. Measuring them instead of
  // item rectangles shows where the ink really lands.
  int from = dl->VtxBuffer.Size;
  draw();
  Box b;
  for (int i = from; i < dl->VtxBuffer.Size; ++i) {
    ImVec2 p = dl->VtxBuffer[i].pos;
    b.x0 = std::min(b.x0, p.x), b.y0 = std::min(b.y0, p.y);
    b.x1 = std::max(b.x1, p.x), b.y1 = std::max(b.y1, p.y);
  }
  return b;
}

TEST(PagePieces, TextsOfTheRequesterTheOrganisationLineAndTheFriendsStatus) {
  EXPECT_EQ(pieces::cancelled_text(who("")), "Die Gegenseite hat die Anfrage zurückgezogen.");
  EXPECT_EQ(pieces::cancelled_text(who("", "ute@example.org")), "ute@example.org hat die Anfrage zurückgezogen.");
  EXPECT_EQ(pieces::cancelled_text(who("Ute", "ute@example.org")), "Ute hat die Anfrage zurückgezogen.");
  EXPECT_EQ(pieces::org_line_text("", "a@b.c", false, 0), "a@b.c \u00b7 Mitglied \u00b7 Organisation Nr. 0");
  EXPECT_EQ(pieces::org_line_text("Nina", "n@b.c", true, 42), "Nina \u00b7 Admin \u00b7 Organisation Nr. 42");
  // Before "org/me" has answered: no leading separator.
  EXPECT_EQ(pieces::org_line_text("", "", false, 0), "Mitglied \u00b7 Organisation Nr. 0");
  // 30 % of 10 would be only 3, but 12 is expected. For 101 the share is 30.3, rounded to 1/32
  // steps: 30.3 * 32 = 969.6, then 970 / 32 = 30.3125.
  EXPECT_FLOAT_EQ(pieces::connecting_top_space(10), 12);
  EXPECT_FLOAT_EQ(pieces::connecting_top_space(101), std::round(30.3f * 32) / 32);
  struct Case {
    bool reached, account;
    std::string text;
    bool first;
  } cases[] = {{false, false, "Relay nicht erreicht", false},
               {false, true, "Relay nicht erreicht", false},
               {true, false, "ohne Konto – nur dieses Gerät", false},
               {true, true, "mit Konto – auf allen Geräten", true}};
  // An unreached relay hides the account state, so both of those rows expect the same text. Only
  // reached with an account gets the first colour.
  for (const auto& c : cases) {
    auto st = pieces::friends_status(c.reached, c.account);
    EXPECT_EQ(st.text, c.text) << c.reached << c.account;
    EXPECT_EQ(st.first_colour, c.first) << c.reached << c.account;
  }
}

TEST(PagePieces, TheRequesterBlockShowsEachLineOnceAndNoEmptyOne) {
  testsupport::HeadlessUi ui;
  auto height = [&](const ViewerIdentity& id) {
    float h = 0;
    ui.frame([&] {
      // The group merges whatever the block submits into one item, so its rectangle gives the
      // total height of the lines.
      ImGui::BeginGroup();
      pieces::requester_block(id);
      ImGui::EndGroup();
      h = ImGui::GetItemRectSize().y;
    });
    return h;
  };
  // The one-line and two-line heights are measured rather than written as pixels, so the table
  // below holds for whatever font and spacing are in use.
  const float one = height(who("Ute")), two = height(who("Ute", "ute@example.org"));
  // Without this difference the table could not tell a missing line from a present one.
  EXPECT_GT(two, one);
  struct Case {
    ViewerIdentity id;
    float want;
    const char* what;
  } cases[] = {
      {who("", "ute@example.org"), one, "the e-mail is the display name: not a second time"},
      {who(""), one, "unknown user, nothing else"},
      {who("Ute", "", "", 0), one, "organisation 0 without a name: no line"},
      {who("Ute", "", "Acme"), two, "the organisation's name"},
      {who("Ute", "", "", 7), two, "the organisation's number"},
      {who("Ute", "", "Acme", 7), two, "the name wins over the number: one line"},
      {who("", "ute@example.org", "Acme"), two, "e-mail as display name, then the organisation"},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(height(c.id), c.want) << c.what;
  // All three parts are distinct here, so a third line must add height.
  EXPECT_GT(height(who("Ute", "ute@example.org", "Acme")), two);
}

TEST(PagePieces, TheCancelledViewIsCentredInItsAreaAndWrapsALongNameInsideIt) {
  testsupport::HeadlessUi ui(420, 600);
  // 18 is the window's left inset. The area is a little narrower than the 384 left between both
  // insets, and its centre lies at 18 + 190 = 208.
  const float left = 18, area = 380;
  auto view = [&](const ViewerIdentity& id, std::string_view time) {
    Box b;
    ui.frame([&] { b = drawn_by([&] { pieces::cancelled_view(id, time, area); }); });
    return b;
  };
  Box shortname = view(who("Anna"), "12:05");
  EXPECT_NEAR((shortname.x0 + shortname.x1) / 2, left + area / 2, 1.5f);
  // Each round adds 18 characters, so the loop ends after nine rounds with 162. The spaces give
  // the text places to wrap.
  std::string name;
  while (name.size() < 150) name += "Anna-Lena Schmidt ";
  Box longname = view(who(name), "12:05");
  EXPECT_GE(longname.x0, left - 0.5f);
  EXPECT_LE(longname.x1, left + area + 0.5f) << "the long name runs out of the area";
  EXPECT_GT(longname.y1, shortname.y1 + 10) << "wrapped onto more lines, not cut";
  EXPECT_LT(view(who("Anna"), "").y1, shortname.y1) << "no time, no time line";
}

TEST(PagePieces, TheFriendsStatusEndsAtTheRightEdgeCentredOnTheTitleAndNeverOverIt) {
  friends::Friends store;
  // Relay reached plus a token is the state that must yield the account text checked below.
  store.relay_reached = true;
  store.token = "tok";
  // The wide window leaves room to spare; the narrow one brings the title and the status close
  // together.
  for (float width : {420.0f, 150.0f}) {
    testsupport::HeadlessUi ui(width, 100);
    Box title, status;
    std::string text;
    float below_alone = 0, below = 0;
    // The title alone gives the reference for where the next line starts. The second frame must
    // end at the same height, with the status added.
    ui.frame([&] {
      ui::label("Freunde", 19, {255, 255, 255, 255});
      below_alone = ImGui::GetCursorPosY();
    });
    ui.frame([&] {
      ui::label("Freunde", 19, {255, 255, 255, 255});
      title = last_item();
      ImGui::SameLine();
      text = pieces::friends_panel_status(store, {1, 2, 3, 255}, {4, 5, 6, 255});
      status = last_item();
      below = ImGui::GetCursorPosY();
    });
    EXPECT_EQ(text, "mit Konto – auf allen Geräten");
    EXPECT_NEAR(below, below_alone, 1.0f) << "the next line moved";
    EXPECT_GE(status.x0, title.x1) << width;
    EXPECT_NEAR((status.y0 + status.y1) / 2, (title.y0 + title.y1) / 2, 1.0f) << width;
    // The exact right edge, 420 - 18 = 402, is required only in the wide window. In the narrow
    // one, staying off the title is what counts.
    if (width > 400) EXPECT_NEAR(status.x1, width - 18, 1.0f);
  }
}

TEST(PagePieces, TheSessionBarEndKeepsItsButtonsClearOfTheWrappingControls) {
  const float width = 300, right = width - 18;
  testsupport::HeadlessUi ui(width, 300);
  std::map<std::string, Box> at;
  std::vector<Box> others;
  std::vector<std::string> order;
  std::string pressed;
  float after_y = 0;
  pieces::BarEndWidgets w;
  w.button = [&](std::string_view icon, std::string_view, std::optional<main::Rgba>) {
    std::string id = "##" + std::string(icon);
    ImGui::Button(id.c_str(), ImVec2(w.button_width, 28));
    at[std::string(icon)] = last_item();
    order.emplace_back(icon);
    return pressed == icon;
  };
  w.separator = [&] {
    ImGui::Dummy(ImVec2(w.separator_width, 28));
    at["separator"] = last_item();
    order.emplace_back("separator");
  };
  w.others = [&](float limit) {
    order.emplace_back("others");
    // Twelve controls of 32 need 384 even without spacing, more than the 300 window holds, so they
    // have to wrap.
    for (int i = 0; i < 12; ++i) {
      if (i) {
        ImGui::SameLine(0, w.spacing);
        // `limit` is a screen x position. A control that would cross it moves to the next line.
        if (ImGui::GetCursorScreenPos().x + 32 > limit) ImGui::NewLine();
      }
      ImGui::Button(("##o" + std::to_string(i)).c_str(), ImVec2(32, 28));
      others.push_back(last_item());
    }
  };
  pieces::BarEnd end;
  ui.frame([&] {
    end = pieces::session_bar_end(w, false);
    after_y = ImGui::GetCursorScreenPos().y;
  });
  // From the right edge inwards come devices, power and separator, and then the wrapping controls.
  // Half a pixel is allowed for rounding.
  EXPECT_NEAR(at["devices"].x1, right - w.right_margin, 0.5f);
  EXPECT_LE(at["power"].x1, at["devices"].x0 - w.spacing + 0.5f);
  EXPECT_LE(at["separator"].x1, at["power"].x0 + 0.5f);
  float lowest = 0;
  for (const auto& o : others) {
    EXPECT_LE(o.x1, at["separator"].x0 + 0.5f) << "a control under the bar's end";
    lowest = std::max(lowest, o.y1);
  }
  EXPECT_GT(others.back().y0, others.front().y1) << "the controls wrapped";
  // Whatever follows the bar has to start below its lowest wrapped row, not beside the first one.
  EXPECT_GE(after_y, lowest);
  EXPECT_FALSE(end.back || end.disconnect);

  struct Case {
    bool floating;
    std::string pressed;
    bool back, disconnect;
  } cases[] = {{false, "power", false, true}, {false, "devices", true, false},
               {true, "power", false, true},  {true, "devices", true, false}};
  for (const auto& c : cases) {
    pressed = c.pressed;
    // The callbacks append in every frame, so the order of the previous case has to go first.
    order.clear();
    ui.frame([&] { end = pieces::session_bar_end(w, c.floating); });
    EXPECT_EQ(end.back, c.back) << c.floating << c.pressed;
    EXPECT_EQ(end.disconnect, c.disconnect) << c.floating << c.pressed;
    // Floating submits from left to right; otherwise the fixed end comes first and the wrapping
    // controls last. A press must not cut the sequence short, as all four entries are expected
    // either way.
    auto want = c.floating ? std::vector<std::string>{"others", "separator", "power", "devices"}
                           : std::vector<std::string>{"devices", "power", "separator", "others"};
    EXPECT_EQ(order, want) << c.floating;
  }
}

}  // namespace
