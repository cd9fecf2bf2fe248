// The pre-join screen with the test pictures as its preview, the waiting room
// and the compact window drawn in a real window on the test X server, on the
// dark and the light preset, and read back from the frame buffer.
#include <gtest/gtest.h>
#include <imgui.h>

#include <GL/gl.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "app/appearance.hpp"
#include "app/gui_start.hpp"
#include "meet/ui/compact.hpp"
#include "meet/ui/prejoin.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/test_pictures.hpp"
#include "meet/ui/theme.hpp"
#include "meet/ui/waiting.hpp"
#include "tests/support/env.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

namespace {

using namespace meetwindow;

constexpr int kW = 1280, kH = 720;

// One read-back frame: rows from the top, RGBA.
struct Shot {
  std::vector<uint8_t> px;
  std::map<std::string, ui::ItemRect> items;
  std::array<uint8_t, 3> at(int x, int y) const {
    size_t i = (size_t(kH - 1 - y) * kW + x) * 4;
    return {px[i], px[i + 1], px[i + 2]};
  }
};

enum Stage { kPreJoin43, kPreJoin169, kWaiting, kCompact, kStages };
const char* const kPresets[] = {"dunkel", "hell"};

class ScreensApp final : public main::WindowApp {
 public:
  explicit ScreensApp(std::map<std::pair<int, int>, Shot>& shots) : shots_(shots) {}
  void update_frame(ImGuiContext* ctx, main::Frame& frame) override {
    ui::begin_items();
    if (!pictures_) pictures_ = test_pictures();
    if (frame_in_stage_ == 0) {
      main::Appearance a = main::Appearance::defaults();
      a.preset = kPresets[preset_];
      main::apply_appearance(ctx, a);
    }
    auto repaint = [&](std::chrono::milliseconds) {};
    switch (stage_) {
      case kPreJoin43:
      case kPreJoin169: {
        PreJoin pj;
        pj.room = "482-913-770";
        pj.title = "Wochenbesprechung";
        pj.camera_on = true;
        pj.microphone_on = true;
        pj.devices_listed = true;
        pj.level = 0.4f;
        prejoin_screen(repaint, pj, pictures_->screens.at(stage_ == kPreJoin43 ? 2 : 1));
        break;
      }
      case kWaiting:
        waiting_screen(repaint, "Wochenbesprechung", "");
        break;
      case kCompact: {
        MeetView in;
        in.camera_on = true;
        in.tiles.resize(2);
        in.tiles[0].is_self = true;
        in.tiles[1].number = 1;
        in.tiles[1].name = "Ben Muster";
        bool show = true;
        compact_window(in, *pictures_, show);
        break;
      }
    }
    frame.request_repaint();
  }
  void after_render() override {
    // Fonts, icons and layout settle in the first frames of a stage.
    if (++frame_in_stage_ < 4) return;
    Shot s;
    s.px.resize(size_t(kW) * kH * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kW, kH, GL_RGBA, GL_UNSIGNED_BYTE, s.px.data());
    for (const auto& [name, r] : ui::last_items()) s.items[name] = r;
    shots_[{preset_, stage_}] = std::move(s);
    frame_in_stage_ = 0;
    if (++stage_ == kStages) {
      stage_ = 0;
      if (++preset_ == 2) done_ = true;
    }
  }
  bool wants_close() const override { return done_; }
  // Each stage counts its drawn frames and reads the last one back.
  bool reads_frame_buffer() const override { return true; }
  ~ScreensApp() override { pictures_.reset(); }

 private:
  std::map<std::pair<int, int>, Shot>& shots_;
  std::optional<MeetPictures> pictures_;
  int stage_ = 0, preset_ = 0, frame_in_stage_ = 0;
  bool done_ = false;
};

using Rgb = std::array<uint8_t, 3>;
Rgb rgb(main::Rgba c) { return {c[0], c[1], c[2]}; }
std::string show(Rgb c) {
  char b[16];
  snprintf(b, sizeof b, "#%02X%02X%02X", c[0], c[1], c[2]);
  return b;
}

// The checkerboard colour of a pattern at texel (u, v), or none close to a cell edge.
std::optional<Rgb> cell_colour(const TestPatternSpec& spec, double tx, double ty) {
  double fx = std::fmod(tx, 32), fy = std::fmod(ty, 32);
  if (fx < 3 || fx > 29 || fy < 3 || fy > 29) return std::nullopt;
  bool odd = ((int(tx) / 32) + (int(ty) / 32)) % 2 == 1;
  uint8_t v = spec.seed, r = odd ? uint8_t(255 - v) : v;
  return Rgb{r, v, uint8_t(255 - r)};
}

// Checks the picture inside `dest` (pixels) against the pattern, away from the
// preview's level bar, toggles and rounded corners.
void expect_pattern(const Shot& s, const TestPatternSpec& spec, ui::ItemRect dest, ui::ItemRect preview) {
  int checked = 0, wrong = 0;
  std::string first_wrong;
  for (int y = int(preview.y0) + 30; y < int(preview.y1) - 60; y += 3) {
    for (int x = int(dest.x0) + 16; x < int(dest.x1) - 16; x += 3) {
      double tx = (x + 0.5 - dest.x0) / (dest.x1 - dest.x0) * spec.width;
      double ty = (y + 0.5 - dest.y0) / (dest.y1 - dest.y0) * spec.height;
      auto want = cell_colour(spec, tx, ty);
      if (!want) continue;
      ++checked;
      if (s.at(x, y) != *want) {
        if (wrong++ == 0) first_wrong = std::to_string(x) + "," + std::to_string(y) + ": " + show(s.at(x, y)) +
                                        " instead of " + show(*want);
      }
    }
  }
  EXPECT_GT(checked, 500);
  EXPECT_EQ(wrong, 0) << first_wrong;
}

TEST(MeetbarX11, ScreensDrawnOnBothPresets) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "this test needs the test X server (source scripts/test-env.sh)";
  testsupport::TempDir dir{"od-meetbar-x11"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);

  std::map<std::pair<int, int>, Shot> shots;
  main::WindowOptions options;
  options.width = kW;
  options.height = kH;
  options.resizable = false;
  auto err = main::run_window(options, {}, [&](ImGuiContext* context) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(context);
    return std::make_unique<ScreensApp>(shots);
  });
  ASSERT_FALSE(err) << *err;
  ASSERT_EQ(shots.size(), size_t(2 * kStages));

  for (int preset = 0; preset < 2; ++preset) {
    SCOPED_TRACE(kPresets[preset]);
    const MeetTheme t = MeetTheme::from_palette(main::preset_palette(kPresets[preset]));
    const auto& p = t.palette;

    // Pre-join: the card is 600 wide; the 4:3 pattern sits on backdrop bands in
    // the 16:9 preview, the 16:9 pattern fills it; the cells' colours are exact.
    for (int stage : {kPreJoin43, kPreJoin169}) {
      SCOPED_TRACE(stage == kPreJoin43 ? "4:3" : "16:9");
      const Shot& s = shots.at({preset, stage});
      ASSERT_TRUE(s.items.count("meet.prejoin.card") && s.items.count("meet.prejoin.preview"));
      ui::ItemRect card = s.items.at("meet.prejoin.card");
      ui::ItemRect pv = s.items.at("meet.prejoin.preview");
      EXPECT_FLOAT_EQ(card.x1 - card.x0, 600);
      EXPECT_FLOAT_EQ(pv.x1 - pv.x0, 560);
      // The preview gives up height so that the card's buttons stay in the window.
      EXPECT_LE(pv.y1 - pv.y0, preview_height(560));
      EXPECT_GE(pv.y1 - pv.y0, 120);
      // Read back: the card stands 600 px wide on the window colour, filled with the panel colour.
      int row = int(card.y0) + 20;
      int left = -1, right = -1;
      for (int x = 0; x < kW - 20; ++x) {  // left of the scroll bar
        if (s.at(x, row) != rgb(p.background)) {
          if (left < 0) left = x;
          right = x;
        }
      }
      EXPECT_NEAR(right - left + 1, 600, 1);
      EXPECT_NEAR(left, card.x0, 1);
      EXPECT_EQ(s.at(left + 4, row), rgb(p.panel));
      int mid = int((pv.y0 + pv.y1) / 2);
      if (stage == kPreJoin43) {
        float w = (pv.y1 - pv.y0) * 4 / 3;
        float x0 = (pv.x0 + pv.x1) / 2 - w / 2;
        EXPECT_EQ(s.at(int(pv.x0) + 30, mid), rgb(t.backdrop)) << show(s.at(int(pv.x0) + 30, mid));
        EXPECT_EQ(s.at(int(pv.x1) - 30, mid), rgb(t.backdrop));
        expect_pattern(s, kTestScreen43, ui::ItemRect{x0, pv.y0, x0 + w, pv.y1}, pv);
      } else {
        // Fitted whole into the preview: it fills the height, centred.
        float w = std::min(pv.x1 - pv.x0, (pv.y1 - pv.y0) * 16 / 9);
        float x0 = (pv.x0 + pv.x1) / 2 - w / 2;
        EXPECT_NE(s.at(int(x0) + 8, mid), rgb(t.backdrop));
        expect_pattern(s, kTestScreen, ui::ItemRect{x0, pv.y0, x0 + w, pv.y1}, pv);
      }
    }

    // Waiting room: the card's border starts at its computed top, 420 wide.
    {
      const Shot& s = shots.at({preset, kWaiting});
      int top = int(waiting_top_space(kH));
      EXPECT_EQ(s.at(kW / 2, top - 1), rgb(p.background)) << show(s.at(kW / 2, top - 1));
      EXPECT_NE(s.at(kW / 2, top), rgb(p.background));  // the 1 px border
      EXPECT_EQ(s.at(kW / 2, top + 3), rgb(p.panel));
      int left = -1, right = -1;
      for (int x = 0; x < kW; ++x) {
        if (s.at(x, top + 60) != rgb(p.background)) {
          if (left < 0) left = x;
          right = x;
        }
      }
      EXPECT_EQ(left, (kW - 420) / 2);
      EXPECT_EQ(right, (kW + 420) / 2 - 1);
    }

    // Compact window: the bar's fill and its four round buttons.
    {
      const Shot& s = shots.at({preset, kCompact});
      int cy = kH - 34 + 4 + 13;
      EXPECT_EQ(s.at(40, cy), rgb(p.panel));
      for (int i = 0; i < 4; ++i) {
        int cx = kW / 2 - 64 + 34 * i + 13;
        Rgb want = i == 3 ? rgb(t.danger) : rgb(p.faint);
        EXPECT_EQ(s.at(cx - 10, cy), want) << "button " << i << ": " << show(s.at(cx - 10, cy));
        EXPECT_EQ(s.at(cx - 17, cy), rgb(p.panel)) << "outside button " << i;
      }
      // The leave icon is white on every preset (the danger fill has no light green or blue).
      int lx = kW / 2 - 64 + 34 * 3 + 13;
      int lightest = 0;
      for (int y = cy - 7; y <= cy + 7; ++y)
        for (int x = lx - 7; x <= lx + 7; ++x) lightest = std::max(lightest, int(std::min(s.at(x, y)[1], s.at(x, y)[2])));
      EXPECT_GE(lightest, 200);
    }
  }
}

}  // namespace
