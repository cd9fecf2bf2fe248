/*
 * Follows a tile of 64 x 64 pixels through DamageTracker: damage marks it dirty, it must then stay
 * still for its settle time, and refine encodes it as a patch and makes it sharp. Tests pass the
 * current time to each call as an offset from t0, while the clock given to the tracker only limits
 * how long one pass may run. A byte budget shared by all passes limits how much is sent. The last
 * test covers pack_refine, which groups finished patches into messages.
 */
#include "media/codec/damage_tracker.hpp"

#include <gtest/gtest.h>

#include <random>

#include "media/codec/image_codec.hpp"

namespace {

using namespace std::chrono_literals;
using damage::DamageRect;
using damage::DamageTracker;
using Bytes = std::vector<uint8_t>;

Bytes flat_rgb(uint32_t w, uint32_t h) { return Bytes(size_t{w} * h * 3, 0x55); }

Bytes noise_rgb(uint32_t w, uint32_t h, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(size_t{w} * h * 3);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

struct Fixture : ::testing::Test {
  // The tests never advance this clock; they state the time through the arguments, so the limit on
  // a pass's duration stays out of play unless a test brings its own clock.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  base::Clock::time_point t0 = clock->now();
};

// A clock that moves on by a fixed step each time it is read.
class StepClock final : public base::Clock {
 public:
  explicit StepClock(duration step) : step_(step) {}
  time_point now() const override { return t_ += step_; }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  void sleep_for(duration d) override { t_ += d; }

 private:
  duration step_;
  // Mutable because now() is const in the interface yet has to move the time on. The first reading
  // is one second plus one step.
  mutable time_point t_{std::chrono::seconds(1)};
};

using Tracker = Fixture;

TEST_F(Tracker, NewLayerIsRefinedOnceStillFor250msInWidenedRowPatches) {
  DamageTracker tr(640, 100, t0, clock);  // 10 x 2 tiles, the lower row 36 high
  EXPECT_EQ(tr.columns(), 10u);
  EXPECT_EQ(tr.rows(), 2u);
  EXPECT_EQ(tr.dirty_tiles(), 20u);
  EXPECT_EQ(tr.budget(), 3145728.0);
  const Bytes rgb = flat_rgb(640, 100);
  // One millisecond short of the settle time, so nothing is due and the tiles stay dirty.
  EXPECT_TRUE(tr.refine(rgb, t0 + 249ms).empty());
  auto patches = tr.refine(rgb, t0 + 250ms);
  ASSERT_EQ(patches.size(), 4u);
  // A run of neighbouring tiles is joined up to 512 pixels, that is 8 tiles. Ten columns therefore
  // give 512 + 128 in each row, and the lower row is only 100 - 64 = 36 high.
  struct R { uint32_t x, y, w, h; } want[] = {{0, 0, 512, 64}, {512, 0, 128, 64}, {0, 64, 512, 36}, {512, 64, 128, 36}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(patches[i].x, want[i].x);
    EXPECT_EQ(patches[i].y, want[i].y);
    EXPECT_EQ(patches[i].w, want[i].w);
    EXPECT_EQ(patches[i].h, want[i].h);
    EXPECT_TRUE(imagecodec::is_png(patches[i].jpeg));  // a flat patch compresses best as PNG
    auto pic = imagecodec::decode_rgba(patches[i].jpeg, 640, 100);
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->width, want[i].w);
    EXPECT_EQ(pic->rgba[0], 0x55);
  }
  EXPECT_EQ(tr.dirty_tiles(), 0u);
  EXPECT_EQ(tr.counters().patches, 4u);
  EXPECT_EQ(tr.counters().tiles_refined, 20u);
  uint64_t bytes = 0;
  // Each patch is charged 20 bytes on top of its image data, the same overhead pack_refine counts.
  for (auto& p : patches) bytes += p.jpeg.size() + 20;
  EXPECT_EQ(tr.counters().patch_bytes, bytes);
  EXPECT_DOUBLE_EQ(tr.budget(), 3145728.0 - double(bytes));  // refill capped at the ceiling
  EXPECT_TRUE(tr.refine(rgb, t0 + 500ms).empty());
  // A pass that finds nothing due still counts as a pass and moves last_pass on.
  EXPECT_EQ(tr.last_pass(), t0 + 500ms);
}

TEST_F(Tracker, DamageIsReportedOnlyOverSharpTilesAndClipped) {
  DamageTracker tr(200, 100, t0, clock);
  const DamageRect r{150, 50, 100, 100};
  EXPECT_TRUE(tr.add_rects(std::vector{r}, t0).empty());  // nothing sharp yet
  tr.refine(flat_rgb(200, 100), t0 + 300ms);
  // Only the first rectangle survives: it is cut at the layer's edge from 100 x 100 to 50 x 50.
  // The second starts at x = 300, outside the 200 wide layer, and the third has no width.
  auto sent = tr.add_rects(std::vector{DamageRect{150, 50, 100, 100}, DamageRect{300, 0, 5, 5}, DamageRect{0, 0, 0, 9}},
                           t0 + 400ms);
  EXPECT_EQ(sent, (std::vector<DamageRect>{{150, 50, 50, 50}}));
  // Partly covered tiles stay sharp, the wholly covered one is stale.
  const auto& tiles = tr.tiles();
  EXPECT_TRUE(tiles[2].sharp);   // 128..192 x 0..64, only 150..192 x 50..64 changed
  EXPECT_TRUE(tiles[3].sharp);   // 192..200 x 0..64, only its lower part changed
  EXPECT_FALSE(tiles[7].sharp);  // 192..200 x 64..100, wholly covered
  EXPECT_TRUE(tiles[6].dirty);
}

TEST_F(Tracker, LargeChangesRightAfterRefinementDoubleTheSettleTimeUpTo2s) {
  DamageTracker tr(64, 64, t0, clock);
  const Bytes rgb = flat_rgb(64, 64);
  auto t = t0 + 250ms;
  ASSERT_EQ(tr.refine(rgb, t).size(), 1u);
  for (auto expect : {500ms, 1000ms, 2000ms, 2000ms}) {
    t += 100ms;
    // The change comes 100 ms after the refinement and is large, so the settle time doubles: 250
    // to 500, 1000 and 2000 ms, where it stops growing.
    tr.add_rects(std::vector{DamageRect{0, 0, 40, 40}}, t);  // 1600 px
    EXPECT_EQ(tr.tiles()[0].settle, expect);
    // The longer time applies at once: a pass one millisecond early sends nothing.
    EXPECT_TRUE(tr.refine(rgb, t + expect - 1ms).empty());
    t += expect;
    ASSERT_EQ(tr.refine(rgb, t).size(), 1u);
    EXPECT_EQ(tr.refine(rgb, t).size(), 0u);
  }
  // A caret-sized change never lengthens it; after 10 s of quiet it is back to 250 ms.
  t += 11s;
  tr.add_rects(std::vector{DamageRect{0, 0, 31, 33}}, t);  // 1023 px
  EXPECT_EQ(tr.tiles()[0].settle, 250ms);
  tr.refine(rgb, t + 250ms);
  t += 300ms;
  tr.add_rects(std::vector{DamageRect{0, 0, 31, 33}}, t);
  EXPECT_EQ(tr.tiles()[0].settle, 250ms);
  // The call above left the tile dirty, so even 4096 changed pixels do not count as a change right
  // after refinement.
  tr.add_rects(std::vector{DamageRect{0, 0, 64, 64}}, t);  // dirty already: no doubling
  EXPECT_EQ(tr.tiles()[0].settle, 250ms);
}

TEST_F(Tracker, EmptyLayerAcceptsEverythingAndDoesNothing) {
  DamageTracker tr(0, 0, t0, clock);
  EXPECT_TRUE(tr.add_rects(std::vector{DamageRect{0, 0, 100, 100}}, t0).empty());
  EXPECT_FALSE(tr.mark_full(t0));
  // An empty buffer is the correct length for a 0 x 0 layer, so this is an accepted pass with no
  // tiles to send.
  EXPECT_TRUE(tr.refine({}, t0 + 1s).empty());
  EXPECT_EQ(tr.dirty_tiles(), 0u);
}

TEST_F(Tracker, WrongBufferLengthChangesNothing) {
  DamageTracker tr(128, 64, t0, clock);
  EXPECT_TRUE(tr.refine(flat_rgb(128, 63), t0 + 1s).empty());
  EXPECT_TRUE(tr.refine({}, t0 + 1s).empty());
  // A refused buffer is not a pass: last_pass stays unset and both tiles stay dirty for a later
  // call with the right length.
  EXPECT_FALSE(tr.last_pass());
  EXPECT_EQ(tr.dirty_tiles(), 2u);
}

TEST_F(Tracker, SmallPatchesArePngAndOnlyTheDirtyBoxIsSent) {
  DamageTracker tr(128, 128, t0, clock);
  const Bytes noise = noise_rgb(128, 128);
  tr.refine(noise, t0 + 250ms);
  // Both rectangles lie in tile (1,1). The tile keeps one box around them, from 70 to 95 across
  // and 70 to 105 down, hence 25 x 35 below.
  tr.add_rects(std::vector{DamageRect{70, 70, 15, 15}, DamageRect{90, 100, 5, 5}}, t0 + 1s);
  auto p = tr.refine(noise, t0 + 2s);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ((std::array{p[0].x, p[0].y, p[0].w, p[0].h}), (std::array{70u, 70u, 25u, 35u}));
  tr.add_rects(std::vector{DamageRect{0, 0, 15, 15}}, t0 + 3s);
  p = tr.refine(noise, t0 + 4s);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(imagecodec::is_png(p[0].jpeg));
  auto pic = imagecodec::decode_rgba(p[0].jpeg, 128, 128);
  ASSERT_TRUE(pic);
  // In the top row of a patch placed at (0, 0), pixel 14 has the same index in patch and layer;
  // only the bytes per pixel differ, 4 against 3.
  EXPECT_EQ(pic->rgba[4 * 14 + 0], noise[3 * 14 + 0]);  // exact pixels, top row
}

// A pass reads nothing outside the areas `due_areas` names, so a caller may bring only
// those up to date.
TEST_F(Tracker, PassReadsOnlyTheDueAreas) {
  DamageTracker tr(200, 200, t0, clock);
  Bytes real(size_t{200} * 200 * 3);
  // The value depends on column, row and channel (2x + 5y + channel, modulo 256), so pixels taken
  // from a wrong place are likely to show up in the comparison.
  for (size_t i = 0; i < real.size(); ++i) real[i] = uint8_t((i / 3 % 200) * 2 + (i / 600) * 5 + i % 3);
  tr.refine(real, t0 + 250ms);
  EXPECT_TRUE(tr.due_areas(t0 + 1s).empty());  // all sharp, nothing due
  // Part of tile (1,1) and the whole of tile row 1 from column 2 on (the last tile is 8 wide),
  // part of tile (0,0), and a tile that has not settled at 2.1 s.
  tr.add_rects(std::vector{DamageRect{70, 70, 15, 15}, DamageRect{128, 64, 72, 64}, DamageRect{3, 3, 2, 2}}, t0 + 1s);
  // Only 100 ms old at the pass below, less than the shortest settle time, so its tile must appear
  // in neither the areas nor the patches.
  tr.add_rects(std::vector{DamageRect{0, 195, 10, 3}}, t0 + 2s);
  const auto areas = tr.due_areas(t0 + 2s + 100ms);
  auto box = [](const DamageRect& r) { return std::array{r.x, r.y, r.w, r.h}; };
  ASSERT_EQ(areas.size(), 2u);
  // Areas are whole tiles, even where only a few pixels changed, and neighbours in a row are
  // joined: columns 1 to 3 run from 64 to 200, a width of 136.
  EXPECT_EQ(box(areas[0]), (std::array<uint16_t, 4>{0, 0, 64, 64}));
  EXPECT_EQ(box(areas[1]), (std::array<uint16_t, 4>{64, 64, 136, 64}));
  // Everything outside the due areas is 0xff. If the pass read there, the patches would differ
  // from the real picture.
  Bytes partial(real.size(), 0xff);
  for (const auto& a : areas)
    for (uint32_t y = a.y; y < uint32_t{a.y} + a.h; ++y)
      std::copy_n(real.begin() + (size_t{y} * 200 + a.x) * 3, size_t{a.w} * 3, partial.begin() + (size_t{y} * 200 + a.x) * 3);
  auto p = tr.refine(partial, t0 + 2s + 100ms);
  // Three patches come from two areas because tile (1,1) has only a 15 x 15 dirty box and is not
  // joined to its fully dirty neighbours.
  ASSERT_EQ(p.size(), 3u);  // (0,0), (1,1), and (2,1)+(3,1) widened
  for (const auto& t : p) {
    EXPECT_TRUE(std::any_of(areas.begin(), areas.end(), [&](const DamageRect& a) {
      return t.x >= a.x && t.y >= a.y && t.x + t.w <= uint32_t{a.x} + a.w && t.y + t.h <= uint32_t{a.y} + a.h;
    })) << t.x << "," << t.y;
    auto pic = imagecodec::decode_rgba(t.jpeg, t.w, t.h);
    ASSERT_TRUE(pic);
    // The exact comparison below holds only for a lossless image, so the format is checked first.
    ASSERT_TRUE(imagecodec::is_png(t.jpeg));
    for (uint32_t y = 0; y < t.h; ++y)
      for (uint32_t x = 0; x < t.w; ++x)
        ASSERT_EQ(pic->rgba[(size_t{y} * t.w + x) * 4], real[(size_t{t.y + y} * 200 + t.x + x) * 3]) << x << "," << y;
  }
}

TEST_F(Tracker, StillestTilesComeFirst) {
  DamageTracker tr(192, 64, t0, clock);
  tr.refine(flat_rgb(192, 64), t0 + 250ms);
  tr.add_rects(std::vector{DamageRect{130, 0, 10, 10}}, t0 + 1s);
  tr.add_rects(std::vector{DamageRect{2, 0, 10, 10}}, t0 + 2s);
  tr.add_rects(std::vector{DamageRect{70, 0, 10, 10}}, t0 + 1s);  // tile 1 changed at 1 s too
  auto p = tr.refine(flat_rgb(192, 64), t0 + 3s);
  // Tiles changed at 1 s go before the one changed at 2 s. Between equals the lower column wins:
  // tile 1 comes before tile 2 although its damage was added later.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].x, 70u);
  EXPECT_EQ(p[1].x, 130u);
  EXPECT_EQ(p[2].x, 2u);
}

TEST_F(Tracker, PassStopsAfter100ms) {
  DamageTracker tr(64 * 5, 64, t0, std::make_shared<StepClock>(30ms));
  ASSERT_EQ(tr.refine(flat_rgb(320, 64), t0 + 1s).size(), 1u);  // one widened patch
  // Each box covers only 10 x 10 pixels of its tile, so the five cannot be joined into one patch
  // as the fully dirty tiles were above.
  for (uint32_t c = 0; c < 5; ++c) tr.add_rects(std::vector{DamageRect{uint16_t(c * 64), 0, 10, 10}}, t0 + 2s);
  // The pass starts at 30 ms; patches begin at 60, 90, 120 ms; at 150 ms more than 100 ms have passed.
  EXPECT_EQ(tr.refine(flat_rgb(320, 64), t0 + 3s).size(), 3u);
  EXPECT_EQ(tr.dirty_tiles(), 2u);
}

TEST_F(Tracker, SpentBudgetStopsThePassUntilItRefills) {
  DamageTracker tr(2048, 2048, t0, clock);  // budget 3 MiB; noise costs about 1.2 bytes a pixel
  const Bytes noise = noise_rgb(2048, 2048, 5);
  auto first = tr.refine(noise, t0 + 250ms);
  ASSERT_FALSE(first.empty());
  // The budget may fall below zero, since the patch that uses it up is still sent and charged in
  // full. 2048 x 2048 pixels at about 1.2 bytes come to some 5 million bytes, well over the
  // 3,145,728 available.
  EXPECT_LE(tr.budget(), 0.0);
  const size_t left = tr.dirty_tiles();
  ASSERT_GT(left, 0u);
  // No time has passed since the last pass, so nothing was refilled and the remaining tiles have
  // to wait.
  EXPECT_TRUE(tr.refine(noise, t0 + 250ms).empty());
  EXPECT_EQ(tr.dirty_tiles(), left);
  const double before = tr.budget();
  tr.refine(std::span(noise).first(10), t0 + 1250ms);  // refused: no refill either
  EXPECT_EQ(tr.budget(), before);
}

TEST_F(Tracker, MarkFullReportsTheLayerOnlyWhenSomethingWasSharp) {
  DamageTracker tr(300, 200, t0, clock);
  // A new layer has no sharp tile, so there is nothing to report and no message is counted.
  EXPECT_FALSE(tr.mark_full(t0));
  EXPECT_EQ(tr.counters().damage_messages, 0u);
  tr.refine(flat_rgb(300, 200), t0 + 250ms);
  tr.add_rects(std::vector{DamageRect{0, 0, 10, 10}}, t0 + 300ms);
  auto r = tr.mark_full(t0 + 400ms);
  EXPECT_EQ(r, (DamageRect{0, 0, 300, 200}));
  // The add_rects and mark_full calls above together count as one message of 21 bytes.
  EXPECT_EQ(tr.counters().damage_bytes, 21u);
  EXPECT_EQ(tr.counters().damage_messages, 1u);
  EXPECT_EQ(tr.dirty_tiles(), tr.tiles().size());
  for (auto& t : tr.tiles()) EXPECT_FALSE(t.sharp);
  EXPECT_FALSE(tr.mark_full(t0 + 500ms));
}

TEST(PackRefine, SplitsAt256KiB) {
  auto patch = [](size_t n) { return damage::Tile{0, 0, 1, 1, Bytes(n, 1)}; };
  EXPECT_TRUE(damage::pack_refine({}, 10, 10).empty());
  // 200 KiB and 100 KiB together exceed the 256 KiB limit, so each gets its own message. Each
  // message repeats the layer's size.
  auto two = damage::pack_refine({patch(200 * 1024), patch(100 * 1024)}, 640, 480);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].width, 640u);
  EXPECT_EQ(two[1].height, 480u);
  EXPECT_EQ(two[1].tiles[0].jpeg.size(), 100u * 1024);
  // A patch over the limit is not dropped or cut but travels alone. Order is kept, so the small
  // patch before it cannot join the two after it, which share the third message.
  auto alone = damage::pack_refine({patch(10), patch(300 * 1024), patch(10), patch(10)}, 1, 1);
  ASSERT_EQ(alone.size(), 3u);
  EXPECT_EQ(alone[0].tiles.size(), 1u);
  EXPECT_EQ(alone[1].tiles.size(), 1u);
  EXPECT_EQ(alone[2].tiles.size(), 2u);
  // Exactly 262144 with the 20-byte overheads still fits.
  auto exact = damage::pack_refine({patch(131072 - 20), patch(131072 - 20)}, 1, 1);
  EXPECT_EQ(exact.size(), 1u);
}

}  // namespace
