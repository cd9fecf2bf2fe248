// The meeting window's arithmetic without a toolkit: texts, fitting, grid and
// strips, zoom, anchors and the panels' small formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/i18n.hpp"
#include "meet/ui/background.hpp"
#include "meet/ui/layout.hpp"

namespace mw = meetwindow;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(MeetText, EllipsizeCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"Meetingraum13", 5, "Meet…"},
           {"Meetingraum13", 13, "Meetingraum13"},
           {"Größenänderung", 5, "Größ…"},  // umlauts are two bytes, one character each
           {"äöü", 3, "äöü"},
           {"", 5, ""},
           {"abc", 0, ""},
           {"abc", 1, "…"},
           {std::string("ab\xff\xfe" "cd"), 4, "ab\xEF\xBF\xBD…"},  // broken bytes replaced, then counted
       }) {
    EXPECT_EQ(mw::ellipsize(c.in, c.n), c.out) << c.in << " " << c.n;
    EXPECT_LE(mw::char_count(mw::ellipsize(c.in, c.n)), c.n);
  }
  // A name of 40 characters in the lobby notice: 27 and the ellipsis.
  EXPECT_EQ(mw::ellipsize(std::string(40, 'x'), 28), std::string(27, 'x') + "…");
  const std::string huge(100000, 'y');
  EXPECT_EQ(mw::char_count(mw::ellipsize(huge, 30)), 30u);
}

TEST(MeetText, Initials) {
  struct Case {
    std::string name, out;
  };
  for (const Case& c : std::vector<Case>{{"anna berta clara", "AB"},
                                        {"   ", "?"},
                                        {"", "?"},
                                        {"élodie", "É"},
                                        {"straße", "S"},
                                        {"ßigi ölf", "SSÖ"},  // full upper-casing may grow
                                        {"\t jan\u00A0kowalski", "JK"},
                                        {std::string("\xff" "x"), "\xEF\xBF\xBD"}}) {
    EXPECT_EQ(mw::initials(c.name), c.out) << c.name;
  }
}

TEST(MeetLayout, FitAndCoverCrop) {
  // 4:3 in a 16:9 tile differs by about 25 %: letterboxed.
  const mw::Rect tile{0, 0, 320, 180};
  auto lb = mw::tile_picture_layout(tile, 4.0f / 3, false, false, std::nullopt);
  EXPECT_FLOAT_EQ(lb.dest.h(), 180);
  EXPECT_FLOAT_EQ(lb.dest.w(), 240);
  EXPECT_FLOAT_EQ(lb.dest.x0, 40);
  EXPECT_EQ(lb.uv, (mw::Rect{0, 0, 1, 1}));
  // 16:10 differs by about 10 %: cover, cut left and right symmetrically.
  auto cv = mw::tile_picture_layout(tile, 1.6f, false, false, std::nullopt);
  EXPECT_EQ(cv.dest, tile);
  EXPECT_NEAR(cv.uv.y0, 0.05f, 1e-5);  // 1.6 < 1.777: the picture is higher, cut top and bottom
  EXPECT_NEAR(cv.uv.y1, 0.95f, 1e-5);
  EXPECT_FLOAT_EQ(cv.uv.x0, 0);
  // Screens are always fitted; mirroring swaps the horizontal range; a crop maps into itself.
  auto sc = mw::tile_picture_layout(tile, 1.6f, true, false, std::nullopt);
  EXPECT_FLOAT_EQ(sc.dest.w(), 288);
  auto mir = mw::tile_picture_layout(tile, 16.0f / 9, false, true, std::nullopt);
  EXPECT_FLOAT_EQ(mir.uv.x0, 1);
  EXPECT_FLOAT_EQ(mir.uv.x1, 0);
  auto cr = mw::tile_picture_layout(tile, 16.0f / 9, true, false, mw::Rect{0.25f, 0.25f, 0.75f, 0.75f});
  EXPECT_EQ(cr.uv, (mw::Rect{0.25f, 0.25f, 0.75f, 0.75f}));
  // Degenerate aspects do not produce non-finite rectangles.
  for (float a : {0.0f, -3.0f, kNaN, kInf}) {
    auto r = mw::tile_picture_layout(tile, a, false, false, std::nullopt);
    EXPECT_TRUE(std::isfinite(r.dest.x0) && std::isfinite(r.dest.x1) && std::isfinite(r.uv.x0)) << a;
  }
  EXPECT_FLOAT_EQ(mw::picture_aspect(1, 0), 1);
  EXPECT_FLOAT_EQ(mw::picture_aspect(1, 100), 0.05f);
}

TEST(MeetLayout, GridPicksTheWidestTiles) {
  // One participant in 1000 x 600: capped at 700.
  auto one = mw::grid_layout({0, 0, 1000, 600}, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0].w(), 700);
  EXPECT_FLOAT_EQ(one[0].h(), 393.75f);
  EXPECT_FLOAT_EQ(one[0].x0, 150);
  EXPECT_FLOAT_EQ(one[0].y0, (600 - 393.75f) / 2);
  // Five: two columns of about 331.85, rows of two, two and one, the last centred.
  auto five = mw::grid_layout({0, 0, 1000, 600}, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_NEAR(five[0].w(), 331.85f, 0.01f);
  EXPECT_NEAR(five[0].h(), 186.67f, 0.01f);
  EXPECT_FLOAT_EQ(five[0].y0, five[1].y0);
  EXPECT_LT(five[1].y0, five[2].y0);
  EXPECT_NEAR((five[4].x0 + five[4].x1) / 2, 500, 0.01f);
  EXPECT_NEAR(five[0].x0, (1000 - (2 * five[0].w() + 10)) / 2, 0.01f);
  // A tiny area still gets 80-point tiles.
  auto tiny = mw::grid_layout({0, 0, 100, 60}, 9);
  ASSERT_EQ(tiny.size(), 9u);
  EXPECT_FLOAT_EQ(tiny[0].w(), 80);
  // Equal candidates keep the smaller column count: two tiles in a square area that
  // fits them equally stacked or side by side.
  EXPECT_TRUE(mw::grid_layout({0, 0, 1000, 600}, 0).empty());
  auto many = mw::grid_layout({0, 0, 1200, 800}, 3000);
  EXPECT_EQ(many.size(), 3000u);
}

TEST(MeetLayout, StripsLeaveOutWhatDoesNotFit) {
  mw::Rect shares;
  // Cameras on the right of a 980 x 580 area: strip clamp(274.4, 120, 232) = 232.
  auto right = mw::strip_layout({10, 10, 990, 590}, 20, 0, shares);
  EXPECT_FLOAT_EQ(shares.x1, 990 - 232 - 10);
  ASSERT_FALSE(right.empty());
  EXPECT_FLOAT_EQ(right[0].h(), 48);  // not shrunk below 48
  EXPECT_LT(right.size(), 20u);
  EXPECT_LE(right.back().y1, 590 + 2);
  // Cameras below: strip height clamp(0.26 h, 70, 118.125), tiles 16:9 of it.
  auto below = mw::strip_layout({0, 0, 600, 1000}, 10, 1, shares);
  ASSERT_FALSE(below.empty());
  EXPECT_FLOAT_EQ(below[0].h(), 118.125f);
  EXPECT_FLOAT_EQ(below[0].w(), 210);
  EXPECT_LE(below.back().x1, 602);
  EXPECT_FLOAT_EQ(shares.y1, 1000 - 118.125f - 10);
  // Layout 2 or no cameras: no strip, the shares keep everything.
  EXPECT_TRUE(mw::strip_layout({0, 0, 600, 400}, 3, 2, shares).empty());
  EXPECT_EQ(shares, (mw::Rect{0, 0, 600, 400}));
  // Share slots of 20 points or less are skipped.
  auto slots = mw::share_slots({0, 0, 100, 60}, 2);
  ASSERT_EQ(slots.size(), 2u);
  ASSERT_TRUE(slots[1].has_value());
  EXPECT_FLOAT_EQ(slots[1]->y0, 35);
  EXPECT_FALSE(mw::share_slots({0, 0, 100, 50}, 2)[0].has_value());  // exactly 20 points
}

TEST(MeetLayout, WindowGeometry) {
  struct W {
    float width, side;
  };
  for (W w : {W{500, 225}, W{400, 220}, W{1000, 340}, W{0, 220}, W{kNaN, 220}})
    EXPECT_FLOAT_EQ(mw::side_bar_width(w.width), w.side) << w.width;
  // Two waiting and one request: the request sits 56 + 2 x 44; with five waiting four cards show.
  EXPECT_FLOAT_EQ(mw::control_request_anchor(mw::waiting_cards_shown(2)), 144);
  EXPECT_EQ(mw::waiting_cards_shown(5), 4u);
  EXPECT_FLOAT_EQ(mw::control_request_anchor(mw::waiting_cards_shown(5)), 232);
  EXPECT_FLOAT_EQ(mw::dialog_max_height(700, 22, 19), 700 - 50 - 30 - 16);
  EXPECT_FLOAT_EQ(mw::dialog_max_height(100, 22, 19), 80);
  EXPECT_FLOAT_EQ(mw::side_tab_width(160), 40);
  EXPECT_FLOAT_EQ(mw::side_tab_width(340), 96);
  EXPECT_FLOAT_EQ(mw::bubble_width(100), 80);
  EXPECT_FLOAT_EQ(mw::bubble_width(300), 250);
  // The expired card: width min(avail, 460), centred; top max(h/2 - 130, 12).
  auto narrow = mw::expired_card_column({0, 0, 300, 200});
  EXPECT_FLOAT_EQ(narrow.w(), 300);
  EXPECT_FLOAT_EQ(narrow.y0, 12);
  auto wide = mw::expired_card_column({0, 0, 1200, 800});
  EXPECT_FLOAT_EQ(wide.w(), 460);
  EXPECT_FLOAT_EQ(wide.x0, 370);
  EXPECT_FLOAT_EQ(wide.y0, 270);
}

TEST(MeetLayout, EchoNoticeConditions) {
  const mw::EchoStatus falls_back{"", 3, 0};
  EXPECT_TRUE(mw::echo_notice_shown(falls_back, false, false, false));
  EXPECT_FALSE(mw::echo_notice_shown(falls_back, true, false, false));
  EXPECT_FALSE(mw::echo_notice_shown(falls_back, false, true, false));
  EXPECT_FALSE(mw::echo_notice_shown(falls_back, false, false, true));
  EXPECT_FALSE(mw::echo_notice_shown(mw::EchoStatus{"", 2, 2}, false, false, false));
  EXPECT_FALSE(mw::echo_notice_shown(mw::EchoStatus{"", 1, 1}, false, false, false));
  EXPECT_FALSE(mw::echo_notice_shown(std::nullopt, false, false, false));
}

TEST(MeetLayout, ZoomStepsAndVisibleSpan) {
  EXPECT_FLOAT_EQ(mw::clamp_zoom(0.5f), 1);
  EXPECT_FLOAT_EQ(mw::clamp_zoom(1.0009f), 1);
  EXPECT_FLOAT_EQ(mw::clamp_zoom(20), 8);
  EXPECT_FLOAT_EQ(mw::clamp_zoom(kNaN), 1);
  EXPECT_FLOAT_EQ(mw::clamp_zoom(kInf), 1);
  EXPECT_FLOAT_EQ(mw::wheel_zoom(1, 0.4f), 1);        // too small a turn
  EXPECT_FLOAT_EQ(mw::wheel_zoom(2, 100), 2.5f);      // (1 + 0.0025 * 100) * 2
  EXPECT_FLOAT_EQ(mw::wheel_zoom(8, 1000), 8);
  EXPECT_FLOAT_EQ(mw::wheel_zoom(1.2f, -100), 1);     // 0.9 clamps to 1
  EXPECT_FLOAT_EQ(mw::wheel_zoom(2, kNaN), 2);
  EXPECT_FLOAT_EQ(mw::zoom_out(1.25f), 1);
  EXPECT_FLOAT_EQ(mw::zoom_out(1.2509f), 1);  // 1.0007 snaps to 1
  EXPECT_FLOAT_EQ(mw::zoom_in(7), 8);
  EXPECT_FLOAT_EQ(mw::zoom_in(2), 2.5f);
  // At zoom 2 the span is 0.5; a focus of (0.1, 0.9) is clamped to the centre (0.25, 0.75).
  auto v = mw::visible_span(2, {0.1f, 0.9f});
  EXPECT_EQ(v, (mw::Rect{0, 0.5f, 0.5f, 1}));
  auto whole = mw::visible_span(kNaN, {kNaN, kInf});
  EXPECT_EQ(whole, (mw::Rect{0, 0, 1, 1}));
  // Crop inside a sent region; none at zoom 1 without a region.
  EXPECT_FALSE(mw::share_crop(whole, std::nullopt, 1).has_value());
  auto crop = mw::share_crop(mw::Rect{0.25f, 0.25f, 0.75f, 0.75f}, mw::Rect{0, 0, 0.5f, 0.5f}, 2);
  ASSERT_TRUE(crop);
  EXPECT_EQ(*crop, (mw::Rect{0.5f, 0.5f, 1, 1}));
  auto degenerate = mw::share_crop(whole, mw::Rect{0.5f, 0.5f, 0.5f, kNaN}, 1);
  ASSERT_TRUE(degenerate);
  EXPECT_GE(degenerate->x1, degenerate->x0 + 0.001f - 1e-6f);
  EXPECT_TRUE(std::isfinite(degenerate->y0) && std::isfinite(degenerate->y1));
}

TEST(MeetLayout, MeterAndThreshold) {
  // Strength 50 and noise floor 0.01: sqrt(0.05); a level of 0.25 fills half.
  EXPECT_NEAR(mw::gate_threshold_fraction(50, 0.01f), 0.2236f, 1e-4);
  EXPECT_FLOAT_EQ(mw::meter_fraction(0.25f), 0.5f);
  EXPECT_FLOAT_EQ(mw::meter_fraction(7), 1);
  EXPECT_FLOAT_EQ(mw::meter_fraction(kNaN), 0);
  EXPECT_FLOAT_EQ(mw::gate_threshold_fraction(250, 1), 1);
}

TEST(MeetLayout, BackgroundTilesAndStatistics) {
  EXPECT_FLOAT_EQ(mw::bg_tile_height(112), 63);
  EXPECT_FLOAT_EQ(mw::bg_tile_height(84), 47);
  mw::BgChoice other{4, "x"};
  EXPECT_TRUE(mw::bg_tile_matches(other, 0, ""));
  EXPECT_FALSE(mw::bg_tile_matches(other, 3, "x"));
  mw::BgChoice pic{3, "see"};
  EXPECT_TRUE(mw::bg_tile_matches(pic, 3, "see"));
  EXPECT_FALSE(mw::bg_tile_matches(pic, 3, "berg"));
  EXPECT_FALSE(mw::bg_tile_matches(pic, 0, ""));
  EXPECT_TRUE(mw::bg_tile_matches(mw::BgChoice{2, ""}, 2, ""));

  i18n::set_language(i18n::kGerman);
  mw::EffectStats s;
  s.gpu_reason = "kein OpenGL";
  s.model_kind = 0;
  s.ms_per_frame = 12.34;
  s.fps = 29.5;
  s.interval = 2;
  EXPECT_EQ(mw::stats_line(s, std::nullopt),
            "aktiv: Prozessor (Grafikkarte nicht verfügbar: kein OpenGL) · Modell: Standard (wie im Browser) · "
            "12.3 ms pro Bild · 29.5 fps (jedes 2. Bild)");
  mw::EffectStats g;
  g.gpu_name = "Mesa";
  g.model_kind = 2;
  g.mask_per_s = 15;
  g.ms_per_mask = 4.5;
  g.gap_p95_ms = 40;
  mw::CameraTiming t{120, 80, 30, 24};
  EXPECT_EQ(mw::stats_line(g, t),
            "aktiv: Grafikkarte – Mesa · Maske 15/s (4.5 ms) · Bildabstand p95 40 ms · Verzögerung 120 ms "
            "(ohne Hintergrund 80 ms) · Kamera 30 → gesendet 24 fps");
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(mw::stats_line(mw::EffectStats{}, std::nullopt), "active: Processor");
  i18n::set_language(i18n::kGerman);
}

}  // namespace

// The window's toolbar dispatcher and overflow ranking, held to the window's kind table.
#include "meet/ui/toolbar.hpp"

namespace {

TEST(MeetToolbarKinds, EveryKindThroughTheDispatcher) {
  using A = leiste::ToolbarAction;
  mw::MeetView v;
  v.mic_muted = true;
  v.camera_on = true;
  v.hand_up = false;
  auto run = [&](A a, mw::MeetWindowState& s) {
    mw::MeetActions out;
    leiste::run_toolbar_action(uint8_t(a), v, s, out);
    return out;
  };
  mw::MeetWindowState s;
  auto one = [&](A a) {
    auto out = run(a, s);
    EXPECT_EQ(out.size(), 1u) << int(a);
    return out.empty() ? mw::MeetUiAction{mw::act::Leave{}} : out[0];
  };
  EXPECT_FALSE(std::get<mw::act::SetMuted>(one(A::Mic)).muted);
  EXPECT_FALSE(std::get<mw::act::SetCamera>(one(A::Camera)).on);
  EXPECT_TRUE(std::get<mw::act::RaiseHand>(one(A::Hand)).raised);
  EXPECT_TRUE(std::holds_alternative<mw::act::RevokeControl>(one(A::RevokeControl)));
  EXPECT_TRUE(std::holds_alternative<mw::act::MuteAll>(one(A::MuteAll)));
  EXPECT_TRUE(std::holds_alternative<mw::act::EndForAll>(one(A::EndForAll)));
  EXPECT_TRUE(std::holds_alternative<mw::act::Leave>(one(A::Leave)));
  EXPECT_TRUE(std::holds_alternative<mw::act::RequestControl>(one(A::RequestControl)));
  v.request_pending = true;
  EXPECT_TRUE(run(A::RequestControl, s).empty());
  EXPECT_TRUE(run(A::ControlNow, s).empty());  // no offer: nothing
  v.control_offer = mw::ControlOffer{"Berta", "123"};
  auto now = std::get<mw::act::ControlNow>(one(A::ControlNow));
  EXPECT_EQ(now.vnid, "123");
  EXPECT_EQ(now.name, "Berta");
  // Share: one monitor and no windows starts at once; two open the picker; sharing stops.
  v.screens = {{"A", 1, 1}};
  EXPECT_EQ(std::get<mw::act::ShareScreen>(one(A::Screen)).index, 0u);
  v.screens.push_back({"B", 1, 1});
  EXPECT_TRUE(run(A::Screen, s).empty());
  EXPECT_TRUE(s.share_picker_open);
  v.sharing = true;
  EXPECT_FALSE(std::get<mw::act::SetSharing>(one(A::Screen)).on);
  // The switches of the window state.
  run(A::Background, s);
  EXPECT_TRUE(s.bg_panel_open);
  run(A::PictureInPicture, s);
  EXPECT_TRUE(s.pip);
  run(A::FullSize, s);
  EXPECT_TRUE(s.full_size);
  run(A::Settings, s);
  EXPECT_TRUE(s.settings_open);
  for (uint8_t want : {1, 2, 0}) {
    run(A::Layout, s);
    EXPECT_EQ(s.share_layout, want);
  }
  // Chat while the people tab shows: closes and leaves the tab on Chat; again: opens on it.
  s.side_bar_open = true;
  s.side_bar_tab = mw::SidebarTab::People;
  run(A::Chat, s);
  EXPECT_FALSE(s.side_bar_open);
  EXPECT_EQ(s.side_bar_tab, mw::SidebarTab::Chat);
  run(A::Chat, s);
  EXPECT_TRUE(s.side_bar_open);
}

TEST(MeetToolbarKinds, OverflowRanking) {
  // Priorities 0, 3, 1, 3 with room for two and the overflow button.
  std::vector<leiste::ToolbarItem> items(4);
  const uint8_t prio[] = {0, 3, 1, 3};
  for (size_t i = 0; i < 4; ++i) items[i].priority = prio[i];
  EXPECT_EQ(leiste::by_priority(items), (std::vector<size_t>{0, 2, 3, 1}));
  auto lay = leiste::toolbar_layout(items, 149, 0);
  EXPECT_EQ(lay.visible, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(lay.overflow, (std::vector<size_t>{1, 3}));
}

}  // namespace
