// What the real program draws, photographed with `ondara --shot` under Xvfb and measured
// against the layout rules: the start page's cards inside their columns, the session
// toolbar's status texts on one row, and the meeting window's panels, tiles, borders,
// shared screen and badge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support/env.hpp"
#include "tests/support/jpeg_file.hpp"
#include "tests/ui/shot_run.hpp"

namespace {

using shot_run::Shot;
using testsupport::ItemRect;
using testsupport::Jpeg;

int brightness(std::array<int, 3> p) { return p[0] + p[1] + p[2]; }
bool amber(std::array<int, 3> p) { return p[0] > 170 && p[1] > 120 && p[0] > p[2] + 60; }
// The danger colour, as the compression spreads a thin line of it.
bool red(std::array<int, 3> p) { return p[0] > 50 && p[0] > p[1] + 30 && p[0] > p[2] + 30; }

// Whether any pixel of the short run from `a` along (dx, dy) over `n` pixels passes `test`:
// a one-pixel line is spread over two by the picture's compression.
template <class Test>
bool any_of_run(const Jpeg& j, int x, int y, int dx, int dy, int n, Test test) {
  for (int i = 0; i < n; ++i, x += dx, y += dy)
    if (x >= 0 && y >= 0 && x < j.w && y < j.h && test(j.at(x, y))) return true;
  return false;
}

const char* kPartners = R"({
  "version": 0,
  "entries": [
    {"id": "111222333", "name": "Kasse", "last": 100, "count": 1, "seconds": 0, "favorite": false,
     "secret": null, "group": "", "note": "", "at": 100, "deleted": false},
    {"id": "444555666", "name": "Lager im Hinterhof mit einem sehr langen Namen", "last": 200, "count": 2,
     "seconds": 5, "favorite": false, "secret": null, "group": "", "note": "", "at": 200, "deleted": false}
  ]
})";

TEST(WindowDrawingX11, StartPageCardsStayInsideTheirColumns) {
  testsupport::TempDir dir("od-draw-start");
  Shot s = shot_run::shot(dir.path, {"--tab", "1", "--shotwait", "30"}, {}, "", {{"partners.json", kPartners}});
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_TRUE(s.has("column:left") && s.has("column:right")) << s.err;
  const ItemRect left = s.items.at("column:left"), right = s.items.at("column:right");
  EXPECT_LT(left.x1, right.x0);
  struct Card {
    const char* name;
    ItemRect column;
  } cards[] = {{"card:share", left}, {"card:control", right}, {"card:recent", right}, {"card:friends", right}};
  for (const auto& c : cards) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.has(c.name));
    const ItemRect r = s.items.at(c.name);
    EXPECT_GE(r.x0, c.column.x0);
    EXPECT_LE(r.x1, c.column.x1) << "the card's right border and corners lie outside its column";
  }
  // Each row of the recent card ends inside it, the long name too.
  const ItemRect recent = s.items.at("card:recent");
  for (const char* row : {"recent_edit:111222333", "recent_edit:444555666"}) {
    ASSERT_TRUE(s.has(row)) << row;
    EXPECT_LE(s.items.at(row).x1, recent.x1 - 8) << row;
  }
  // The border is drawn: at mid-height the card's last columns are brighter than the page beside it.
  auto j = testsupport::decode_jpeg_file(s.file);
  ASSERT_TRUE(j);
  for (const char* name : {"card:share", "card:recent"}) {
    const ItemRect r = s.items.at(name);
    const int beside = brightness(j->at(r.x1 + 2, r.cy()));
    EXPECT_TRUE(any_of_run(*j, r.x1 - 2, r.cy(), 1, 0, 2, [&](auto p) { return brightness(p) > beside + 30; }))
        << name << ": no right border";
  }
}

TEST(WindowDrawingX11, SessionToolbarStatusTextsShareOneRow) {
  testsupport::TempDir dir("od-draw-bar");
  Shot s = shot_run::shot(dir.path, {"--sessiondemo", "keine", "--shotwait", "40"}, {"VN_TESTHOST=1"});
  ASSERT_EQ(s.status, 0) << s.err;
  std::vector<std::pair<std::string, ItemRect>> texts;
  for (const auto& [name, r] : s.items)
    if (name.starts_with("bar_status:")) texts.emplace_back(name, r);
  auto find = [&](std::string_view part) -> std::optional<ItemRect> {
    for (const auto& [name, r] : texts)
      if (name.find(part) != std::string::npos) return r;
    return std::nullopt;
  };
  auto rate = find(" fps · "), delay = find(" ms"), picture = find("×");
  ASSERT_TRUE(rate && delay && picture) << "the status texts of the bar";
  for (const auto& [name, r] : texts) {
    EXPECT_NEAR(r.y0, rate->y0, 1) << name << " is not on the row of the rate";
    EXPECT_NEAR(r.y1, rate->y1, 1) << name;
  }
  EXPECT_LT(picture->x1, rate->x0);
  EXPECT_LT(rate->x1, delay->x0);
}

// The meeting demo scenes at the shot's 1100 x 720: five people with the info tab open, and
// in-meeting control of a participant who shares a 4:3 screen.
TEST(WindowDrawingX11, MeetingWindowFollowsItsLayoutRulesAndColours) {
  testsupport::TempDir dir("od-draw-meet");
  Shot five = shot_run::shot(dir.path, {"--meetdemo", "7", "--shotwait", "30"});
  ASSERT_EQ(five.status, 0) << five.err;
  auto j = testsupport::decode_jpeg_file(five.file);
  ASSERT_TRUE(j);
  const float W = float(j->w);

  // Side bar: clamp(0.45 × width, 220, 340) at the right edge, in the panel colour with its
  // separator, not the centre's background.
  ASSERT_TRUE(five.has("meet.side_bar") && five.has("meet.centre"));
  const ItemRect side = five.items.at("meet.side_bar"), centre = five.items.at("meet.centre");
  EXPECT_NEAR(side.x0, W - std::clamp(0.45f * W, 220.0f, 340.0f), 1);
  EXPECT_NEAR(centre.x1, side.x0, 1);
  const int y = side.y0 + (side.y1 - side.y0) * 3 / 4;
  const int panel = brightness(j->at(side.x0 + 60, y)), page = brightness(j->at(side.x0 - 4, y));
  EXPECT_GT(panel, page + 12) << "the side bar shows the centre's background";
  EXPECT_TRUE(any_of_run(*j, side.x0 - 1, y, 1, 0, 3, [&](auto p) { return brightness(p) > panel + 15; }))
      << "no separator line";

  // Five tiles: equal, 16:9, 10-point gaps, rows of two, two and one, the last one centred.
  std::vector<ItemRect> tiles;
  for (int n = 1; n <= 5; ++n) {
    ASSERT_TRUE(five.has("meet.tile." + std::to_string(n))) << n;
    tiles.push_back(five.items.at("meet.tile." + std::to_string(n)));
  }
  for (const auto& t : tiles) {
    EXPECT_NEAR(t.x1 - t.x0, tiles[0].x1 - tiles[0].x0, 1);
    EXPECT_NEAR(t.y1 - t.y0, tiles[0].y1 - tiles[0].y0, 1);
    EXPECT_NEAR(float(t.x1 - t.x0) * 9 / 16, float(t.y1 - t.y0), 1.5);
  }
  EXPECT_NEAR(tiles[1].x0 - tiles[0].x1, 10, 1);
  EXPECT_NEAR(tiles[2].y0 - tiles[0].y1, 10, 1);
  EXPECT_NEAR(tiles[4].y0 - tiles[2].y1, 10, 1);
  EXPECT_NEAR(tiles[2].x0, tiles[0].x0, 1);
  EXPECT_NEAR((tiles[4].x0 + tiles[4].x1) / 2.0, (centre.x0 + centre.x1) / 2.0, 1.5);

  // The raised hand (participant 4) has the amber border; participant 3 (camera off) has none.
  auto left_border = [&](const ItemRect& t) { return any_of_run(*j, t.x0 - 1, t.cy(), 1, 0, 4, amber); };
  EXPECT_TRUE(left_border(tiles[3])) << "no amber border on the raised hand";
  EXPECT_FALSE(left_border(tiles[2]));

  // The chat badge: a whole disc of radius 7 round (right − 5, top + 5) of its button, above
  // the button's top edge too.
  ASSERT_TRUE(five.has("meet.badge"));
  const ItemRect b = five.items.at("meet.badge");
  const int bx = b.x1 - 5, by = b.y0 + 5;
  for (auto [dx, dy] : {std::pair{0, -6}, std::pair{0, 5}, std::pair{-5, 0}, std::pair{5, 0}})
    EXPECT_TRUE(red(j->at(bx + dx, by + dy))) << "badge disc at " << dx << "," << dy;

  // In-meeting control: the control bar's 1-point red stroke on all four sides, and the 4:3
  // screen fitted with its aspect kept.
  Shot control = shot_run::shot(dir.path, {"--meetdemo", "12", "--shotwait", "30"});
  ASSERT_EQ(control.status, 0) << control.err;
  auto k = testsupport::decode_jpeg_file(control.file);
  ASSERT_TRUE(k);
  ASSERT_TRUE(control.has("meet.control_bar") && control.has("meet.screen.2"));
  const ItemRect bar = control.items.at("meet.control_bar");
  // Top and bottom beside the right end, where no notice floats over the bar.
  EXPECT_TRUE(any_of_run(*k, bar.x1 - 15, bar.y0, 0, 1, 2, red)) << "top";
  EXPECT_TRUE(any_of_run(*k, bar.x1 - 15, bar.y1 - 2, 0, 1, 2, red)) << "bottom";
  EXPECT_TRUE(any_of_run(*k, bar.x0, bar.cy(), 1, 0, 2, red)) << "left";
  EXPECT_TRUE(any_of_run(*k, bar.x1 - 2, bar.cy(), 1, 0, 2, red)) << "right";
  const ItemRect screen = control.items.at("meet.screen.2");
  EXPECT_NEAR(float(screen.x1 - screen.x0) / float(screen.y1 - screen.y0), 4.0f / 3.0f, 0.01f);
  // Letterboxed: beside the picture the centre's background, no stretched picture.
  const ItemRect area = control.items.at("meet.centre");
  const int page_at = brightness(k->at(area.x0 + 3, area.y1 - 3));
  EXPECT_NEAR(brightness(k->at(screen.x0 - 4, screen.cy())), page_at, 20);
}

}  // namespace
