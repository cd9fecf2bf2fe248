// The capture loop's refine layer control: damage conversion, layer upkeep and the
// whole-picture refine.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "host/refine_control.hpp"
#include "media/codec/image_codec.hpp"
#include "pipeline_fakes.hpp"

namespace {

using namespace pipetest;
using hostside::RefineControl;

// Traces the scaled case: the capture is 200x100 and the layer 100x50, so left 10 becomes 5 and
// right 21 becomes 10.5, rounded up to 11. The margin of 2 then gives 3 to 13, hence x 3 and width
// 10. At equal size the margin is 1, so 10 to 20 becomes 9 to 21, width 12. Clamping comes after
// the margin: 90 to 500 ends at 89 to 100, width 11.
TEST(RefineRects, CaptureRectanglesBecomeLayerRectanglesWithAMargin) {
  struct Case {
    // Input is left, top, right, bottom with right and bottom exclusive, while `want` holds x, y,
    // width, height. Mixing the two forms up still compiles, as both are four plain numbers.
    damage::DirtyRect in;
    // Capture size first, then layer size; the ratio between the two decides both the scaling and
    // the margin.
    uint32_t cw, ch, lw, lh;
    std::vector<proto::DamageRect> want;
  } cases[] = {
      {{10, 10, 20, 20}, 100, 100, 100, 100, {{9, 9, 12, 12}}},         // same size: margin 1
      {{0, 0, 100, 100}, 100, 100, 100, 100, {{0, 0, 100, 100}}},       // clamped at the edges
      {{10, 10, 21, 21}, 200, 100, 100, 50, {{3, 3, 10, 10}}},          // scaled: floor/ceil, margin 2
      {{90, 90, 500, 500}, 100, 100, 100, 100, {{89, 89, 11, 11}}},     // clipped to the capture
      {{150, 10, 160, 20}, 100, 100, 100, 100, {}},                     // outside: dropped
      {{20, 20, 20, 30}, 100, 100, 100, 100, {}},                       // empty: dropped
  };
  for (const auto& c : cases) {
    auto got = hostside::to_layer_rects(std::span(&c.in, 1), c.cw, c.ch, c.lw, c.lh);
    EXPECT_EQ(got, c.want) << c.in.left << "," << c.in.top << "-" << c.in.right << "," << c.in.bottom;
  }
}

// Blocks are 256 pixels a side, listed row by row: 1920 / 256 rounds up to 8 columns and 1080 /
// 256 to 5 rows, 40 in total. Block 7 ends the first row at x = 7 * 256 = 1792 with 128 pixels
// left, and block 39 starts the last row's end at y = 4 * 256 = 1024 with 56 rows left.
TEST(WholeRefine, AFullHdPictureIsFortyBlocksInOneMessage) {
  const uint32_t w = 1920, h = 1080;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  // `i / 3 % w` is the pixel's column, so the picture is grey bands 8 pixels wide. The largest
  // value is 1919 / 8 = 239, which still fits a byte.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i / 3 % w / 8);
  auto r = hostside::whole_picture_refine(rgb, w, h);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->width, w);
  ASSERT_EQ(r->tiles.size(), 40u);
  EXPECT_EQ(r->tiles[7].x, 1792u);
  EXPECT_EQ(r->tiles[7].w, 128u);
  EXPECT_EQ(r->tiles[39].y, 1024u);
  EXPECT_EQ(r->tiles[39].h, 56u);
  // The blocks put back together give the picture.
  auto pic = imagecodec::decode_rgba(r->tiles[9].jpeg, 256, 256);
  ASSERT_TRUE(pic);
  // Block 9 is row 1, column 1, so its first pixel is picture pixel (256, 256) with grey 256 / 8 =
  // 32. The comparison is exact, without a tolerance.
  EXPECT_EQ(pic->rgba[0], rgb[(size_t{256} * w + 256) * 3]);
}

// The raw picture is 4000 * 3200 * 3 = 38,400,000 bytes, about three times 12 MiB (12,582,912).
// Random bytes leave a picture encoder almost nothing to compress, so encoding cannot bring the
// size under the limit either. The fixed seed keeps the picture the same on each run.
TEST(WholeRefine, APictureBeyondTwelveMebibytesIsNotRefined) {
  const uint32_t w = 4000, h = 3200;
  std::vector<uint8_t> rgb(size_t{w} * h * 3);
  std::mt19937 gen(7);
  for (auto& b : rgb) b = uint8_t(gen());
  EXPECT_FALSE(hostside::whole_picture_refine(rgb, w, h));
}

// Member order matters here: `rc` is built from `clock` and its callbacks write to `out` and
// `log_lines`, so these are declared before it and outlive it. The callbacks capture `this`, so a
// rig must stay where it was made and not be copied or moved.
struct RefineRig {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();
  Outbox out;
  std::vector<std::string> log_lines;
  RefineControl rc{clock, [this](const proto::Msg& m) { return out.sink()(proto::encode(m)); },
                   [this](std::string_view l) { log_lines.emplace_back(l); }};
};

// Five upkeep calls give three messages. Starting at 128x64 sends one, repeating the same size
// sends none, and the new size 64x32 sends one. Switching the layer off sends a last one with the
// size the layer had, and switching it off again sends none.
TEST(RefineLayer, TheLayerStartsAndEndsWithAWholeLayerDamage) {
  RefineRig rig;
  rig.rc.upkeep(true, 128, 64);
  rig.rc.upkeep(true, 128, 64);
  rig.rc.upkeep(true, 64, 32);
  rig.rc.upkeep(false, 64, 32);
  rig.rc.upkeep(false, 64, 32);
  auto d = rig.out.all<proto::Damage>();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], (proto::Damage{128, 64, {{0, 0, 128, 64}}}));
  EXPECT_EQ(d[1], (proto::Damage{64, 32, {{0, 0, 64, 32}}}));
  EXPECT_EQ(d[2], (proto::Damage{64, 32, {{0, 0, 64, 32}}}));
  EXPECT_FALSE(rig.rc.has_layer());
}

// A screenshot capturer reports no damage, so changes have to come from comparing pictures. The
// test first brings the layer to zero dirty tiles; otherwise the later checks could not tell a
// newly marked tile from one left over from the first picture.
TEST(RefineLayer, ScreenshotChangesAreFoundByTheBlockHashes) {
  RefineRig rig;
  rig.screen->w = 256;
  rig.screen->h = 128;
  ScriptCapturer cap("screenshot", rig.screen, rig.clock);
  // With NewFrame as the fallback, each grab counts as a new picture even when the screen did not
  // change, which is what the identical-picture step needs.
  cap.fallback = GrabOutcome::NewFrame;
  rig.rc.upkeep(true, 256, 128);
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 256, 128, 256, 128);  // first picture: everything
  rig.clock->advance(3s);
  // One call need not finish the layer; `layer_refine` returns true once it is complete. The bound
  // of 20 turns a layer that does not complete into a failure at the next assertion instead of an
  // endless loop.
  for (int i = 0; i < 20 && !rig.rc.layer_refine(cap, 256, 128); ++i) rig.clock->advance(1s);
  ASSERT_EQ(rig.rc.tracker()->dirty_tiles(), 0u);
  rig.out.clear();
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 256, 128, 256, 128);
  EXPECT_EQ(rig.out.count<proto::Damage>(), 0u) << "an identical picture changes nothing";
  EXPECT_EQ(rig.rc.tracker()->dirty_tiles(), 0u);
  // The new shade alters pixel content while the size stays, so only the hashes can reveal it.
  rig.screen->shade = 99;
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 256, 128, 256, 128);
  auto d = rig.out.all<proto::Damage>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_FALSE(d[0].rects.empty());
  EXPECT_GT(rig.rc.tracker()->dirty_tiles(), 0u);
}

TEST(RefineLayer, ReportedDamageIsTakenAsIsAndDuplicationWithoutAListMarksAll) {
  RefineRig rig;
  ScriptCapturer cap("dxgi", rig.screen, rig.clock);  // 64 x 48
  rig.rc.upkeep(true, 64, 48);
  // Make the layer sharp first: wait, refine everything.
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 64, 48, 64, 48);
  // Tiles are refined only after they have been still for a while, so the manual clock has to move
  // before the call.
  rig.clock->advance(3s);
  EXPECT_TRUE(rig.rc.layer_refine(cap, 64, 48));
  EXPECT_GE(rig.out.count<proto::Refine>(), 1u);
  rig.out.clear();
  // Capture and layer have the same size, so the margin is 1 and 10 to 20 becomes 9 to 21: x 9,
  // width 12. The rectangle is small so that it cannot be mistaken for the whole-layer answer
  // checked further down.
  cap.next_damage = std::vector<capture::DirtyRect>{{10, 10, 20, 20}};
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 64, 48, 64, 48);
  auto d = rig.out.all<proto::Damage>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].rects, (std::vector<proto::DamageRect>{{9, 9, 12, 12}}));
  rig.clock->advance(3s);
  rig.rc.layer_refine(cap, 64, 48);
  // Drops the messages so far, so that the next count covers only the grab without a damage list.
  rig.out.clear();
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);  // no list from duplication: everything changed
  rig.rc.changed_regions(cap, 64, 48, 64, 48);
  d = rig.out.all<proto::Damage>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].rects, (std::vector<proto::DamageRect>{{0, 0, 64, 48}}));
}

// The loops make 1024 / 8 = 128 rows of 1024 / 16 = 64 rectangles, 8192 in all. Each is one pixel,
// and even with a margin of 1 on both sides they stay apart, so joining touching rectangles could
// not bring the list down to one. A single rectangle therefore shows that the list was given up.
TEST(RefineLayer, MoreThan4096RectanglesMarkTheWholeLayer) {
  RefineRig rig;
  rig.screen->w = 1024;
  rig.screen->h = 1024;
  ScriptCapturer cap("dxgi", rig.screen, rig.clock);
  rig.rc.upkeep(true, 1024, 1024);
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 1024, 1024, 1024, 1024);
  rig.clock->advance(3s);
  for (int i = 0; i < 50 && !rig.rc.layer_refine(cap, 1024, 1024); ++i) rig.clock->advance(1s);
  rig.out.clear();
  std::vector<capture::DirtyRect> many;
  for (int y = 0; y < 1024; y += 8)
    for (int x = 0; x < 1024; x += 16) many.push_back({x, y, x + 1, y + 1});
  ASSERT_GT(many.size(), 4096u);
  cap.next_damage = many;
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 1024, 1024, 1024, 1024);
  auto d = rig.out.all<proto::Damage>();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_LE(d[0].rects.size(), 1u);
}

TEST(RefineLayer, StillTilesBecomeRefinePatchesAndTheLayerCompletes) {
  RefineRig rig;
  ScriptCapturer cap("dxgi", rig.screen, rig.clock);
  rig.rc.upkeep(true, 64, 48);
  cap.next_damage = std::vector<capture::DirtyRect>{{0, 0, 64, 48}};
  cap.script = {GrabOutcome::NewFrame};
  cap.next_frame(16);
  rig.rc.changed_regions(cap, 64, 48, 64, 48);
  // The clock has not moved since the damage, so the tiles still count as changing: the call
  // reports an unfinished layer and sends nothing. After 3 s the same call sends the patches and
  // reports completion.
  EXPECT_FALSE(rig.rc.layer_refine(cap, 64, 48)) << "not settled yet";
  EXPECT_EQ(rig.out.count<proto::Refine>(), 0u);
  rig.clock->advance(3s);
  EXPECT_TRUE(rig.rc.layer_refine(cap, 64, 48));
  auto r = rig.out.all<proto::Refine>();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].width, 64u);
  EXPECT_FALSE(r[0].tiles.empty());
}

// The patches show the picture's own colours, from capture rows in either byte order, in
// tiles of every width (the conversion's wide steps and the pixels after them).
TEST(RefineLayer, PatchesCarryThePicturesColoursInEitherByteOrder) {
  // Both sizes are prime, so no wider step divides them evenly and each row leaves pixels over.
  constexpr uint32_t kW = 101, kH = 37;
  // Neighbouring pixels always differ: a step right moves the index by 7 or 8 and a step down by
  // 3, none of them a multiple of 5. A patch shifted by one pixel is thus noticed. Red and blue
  // differ in each of the five inks, so swapped byte order shows too.
  const auto colour = [](uint32_t x, uint32_t y) -> std::array<uint8_t, 3> {
    static constexpr std::array<std::array<uint8_t, 3>, 5> kInk = {
        {{250, 10, 30}, {20, 200, 90}, {40, 60, 240}, {255, 255, 0}, {5, 130, 170}}};
    return kInk[(x * 7 + y * 3 + x / 5) % kInk.size()];
  };
  for (bool bgra : {true, false}) {
    SCOPED_TRACE(bgra ? "BGRA" : "RGBA");
    RefineRig rig;
    rig.screen->w = kW, rig.screen->h = kH, rig.screen->colour = colour, rig.screen->bgra = bgra;
    ScriptCapturer cap("dxgi", rig.screen, rig.clock);
    rig.rc.upkeep(true, kW, kH);
    cap.next_damage = std::vector<capture::DirtyRect>{{0, 0, int32_t(kW), int32_t(kH)}};
    cap.script = {GrabOutcome::NewFrame};
    cap.next_frame(16);
    rig.rc.changed_regions(cap, kW, kH, kW, kH);
    rig.clock->advance(3s);
    for (int i = 0; i < 20 && !rig.rc.layer_refine(cap, kW, kH); ++i) rig.clock->advance(1s);
    // Counts how often each picture pixel was shown. Only zero is an error at the end, as a pixel
    // may be covered by more than one patch.
    std::vector<int> seen(size_t{kW} * kH, 0);
    for (const auto& r : rig.out.all<proto::Refine>())
      for (const auto& t : r.tiles) {
        // The `jpeg` field can carry PNG data as well. The exact colour comparison below works
        // only with a lossless patch.
        ASSERT_TRUE(imagecodec::is_png(t.jpeg)) << "a lossy patch at " << t.x << "," << t.y;
        auto pic = imagecodec::decode_rgba(t.jpeg, kW, kH);
        ASSERT_TRUE(pic);
        // The pixel index below uses `t.w` as the row length, so the decoded size must match
        // before reading.
        ASSERT_EQ(pic->width, t.w);
        ASSERT_EQ(pic->height, t.h);
        for (uint32_t y = 0; y < t.h; ++y)
          for (uint32_t x = 0; x < t.w; ++x) {
            const uint8_t* p = pic->rgba.data() + (size_t{y} * t.w + x) * 4;
            const auto want = colour(t.x + x, t.y + y);
            ASSERT_TRUE(p[0] == want[0] && p[1] == want[1] && p[2] == want[2])
                << "pixel " << t.x + x << "," << t.y + y << ": " << int(p[0]) << " " << int(p[1]) << " " << int(p[2]);
            ++seen[size_t{t.y + y} * kW + t.x + x];
          }
      }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "pixels no patch showed";
  }
}

TEST(RefineWhole, TooSmallOrMissingPicturesSkipTheRefine) {
  RefineRig rig;
  rig.screen->has_picture = false;
  ScriptCapturer cap("dxgi", rig.screen, rig.clock);
  EXPECT_FALSE(rig.rc.whole_refine(cap, 64, 48, true));
  rig.screen->has_picture = true;
  EXPECT_TRUE(rig.rc.whole_refine(cap, 64, 48, true));
  EXPECT_EQ(rig.out.count<proto::Refine>(), 1u);
  ASSERT_FALSE(rig.log_lines.empty());
  // `rfind` with position 0 can match only at the start, so 0 means the line has this prefix; what
  // follows may vary. A 64x48 picture fits in one 256-pixel block, hence 1 tile.
  EXPECT_EQ(rig.log_lines.back().rfind("Refine 64x48: 1 tiles, ", 0), 0u);
}

}  // namespace
