// Screenshots: regions in remote pixels, the copy that goes to the clipboard, the note.
#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "viewer/shot.hpp"

namespace {

using namespace shot;
using app_session::Point;
using app_session::Rect;

TEST(Screenshot, RegionsInRemotePixels) {
  Rect d{0, 0, 960, 540};  // a 1920 × 1080 picture at half size, fully visible
  struct Case {
    // Both corners are in the view's own coordinates, where the picture spans 960 × 540. The
    // wanted region is in remote pixels, so values double.
    Point a, b;
    std::optional<ShotRegion> want;
  } cases[] = {
      {{10, 10}, {110, 60}, ShotRegion{20, 20, 200, 100}},
      {{10.2f, 10.2f}, {110.2f, 60.2f}, ShotRegion{20, 20, 201, 101}},  // start down, end up
      {{110, 60}, {10, 10}, ShotRegion{20, 20, 200, 100}},              // either corner first
      {{900, 500}, {2000, 2000}, ShotRegion{1800, 1000, 120, 80}},       // ends at the picture's edge
      {{0, 0}, {2, 2}, ShotRegion{0, 0, 4, 4}},                          // 4 × 4 is the smallest
      {{0, 0}, {1.5f, 10}, std::nullopt},                                // 3 pixels wide
  };
  // The start is rounded down and the end up: 10.2 becomes 20.4 and then 20, 110.2 becomes 220.4
  // and then 221, which gives the width 201. An end past the view is cut to 1920 × 1080 first, so
  // 1920 - 1800 leaves 120.
  for (const auto& c : cases) EXPECT_EQ(region_in_pixels(d, d, c.a, c.b, 1920, 1080), c.want) << c.a.x << "," << c.a.y;
  // With no picture width there is no scale to compute, and with a visible part that starts at
  // 2000, right of the picture, nothing can be selected. Both give no region.
  EXPECT_EQ(region_in_pixels(d, d, {0, 0}, {100, 100}, 0, 1080), std::nullopt);
  EXPECT_EQ(region_in_pixels(d, Rect{2000, 0, 3000, 540}, {0, 0}, {100, 100}, 1920, 1080), std::nullopt);
}

// Stands in for the system clipboard and keeps the last accepted image. fn() captures this, so a
// Clip must outlive the ShotState that holds the callable; the test declares it first for that. A
// refusal leaves the earlier image in place.
struct Clip {
  std::vector<uint8_t> rgba;
  uint32_t w = 0, h = 0;
  bool refuse = false;
  ClipboardImage fn() {
    return [this](std::vector<uint8_t> p, uint32_t width, uint32_t height) -> base::Status {
      if (refuse) return base::fail("held by another program");
      rgba = std::move(p);
      w = width;
      h = height;
      return base::ok();
    };
  }
};

// Polls until pick_up returns false, for about a second at most. A timeout is not reported here,
// so callers check the note afterwards.
void wait_done(ShotState& s) {
  for (int i = 0; i < 200 && pick_up(s, std::chrono::steady_clock::now()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Screenshot, CopiesTheRegionOpaqueAndNotes) {
  auto shared = app_core::make_host_state({});
  Clip clip;
  ShotState s;
  s.clipboard = clip.fn();
  take_screenshot(s, *shared, std::nullopt);  // no picture yet
  ASSERT_TRUE(s.note);
  EXPECT_FALSE(s.note->ok);
  EXPECT_FALSE(s.pending);

  app_core::Picture p;
  p.width = 8;
  p.height = 6;
  p.seq = 1;
  // Red holds the pixel's index, so a copied byte tells which row and column it came from. Alpha
  // is 7 to show that the copy really sets it to 255.
  for (uint32_t i = 0; i < p.width * p.height; ++i) p.rgba.insert(p.rgba.end(), {uint8_t(i), 0, 0, 7});
  shared->picture.set(p);
  s.note.reset();
  take_screenshot(s, *shared, ShotRegion{2, 1, 4, 4});
  wait_done(s);
  ASSERT_TRUE(s.note);
  EXPECT_TRUE(s.note->ok);
  ASSERT_EQ(clip.rgba.size(), 4u * 4 * 4);
  EXPECT_EQ(clip.rgba[0], 1 * 8 + 2);          // row 1, column 2
  EXPECT_EQ(clip.rgba[4 * 4], 2 * 8 + 2);      // next row
  for (size_t i = 3; i < clip.rgba.size(); i += 4) EXPECT_EQ(clip.rgba[i], 255);

  take_screenshot(s, *shared, ShotRegion{6, 0, 4, 4});  // beyond the picture
  EXPECT_FALSE(s.note->ok);
  clip.refuse = true;
  take_screenshot(s, *shared, std::nullopt);
  wait_done(s);
  EXPECT_FALSE(s.note->ok);
  EXPECT_EQ(s.note->text, "Die Zwischenablage hat den Screenshot nicht angenommen");
}

TEST(Screenshot, PngHasThePictureSize) {
  std::vector<uint8_t> rgba(32 * 20 * 4, 200);
  auto png = encode_png(rgba, 32, 20);
  ASSERT_TRUE(png);
  png_image img{};
  // libpng's simplified API needs the structure zeroed and the version set before the read begins.
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&img, png->data(), png->size()));
  EXPECT_EQ(img.width, 32u);
  EXPECT_EQ(img.height, 20u);
  // Only the header was read. Without a finishing read, this call is what releases libpng's state.
  png_image_free(&img);
}

}  // namespace
