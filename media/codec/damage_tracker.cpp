/*
 * Tracks per 64 x 64 tile what changed and when, and turns regions that came to rest into sharp
 * still patches. Damage reports widen a tile's dirty box and restart its wait; a refine pass takes
 * the tiles whose wait is over, encodes them and marks them clean and sharp. Later damage to a
 * sharp tile is reported back, so that the viewer drops its copy there. A byte budget that refills
 * with time and a time limit bound each pass, and tiles left over stay dirty for a later one.
 * pack_refine then groups the patches into messages.
 */
#include "media/codec/damage_tracker.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "media/codec/encoder.hpp"
#include "media/codec/image_codec.hpp"

namespace damage {
namespace {

constexpr uint32_t kT = 64;
constexpr size_t kWidenMax = 8;
constexpr uint64_t kRefineMsgMax = 262144;
// Added to a patch's encoded length both when refine charges the budget and when pack_refine fills
// a message.
constexpr uint64_t kPatchOverhead = 20;

}  // namespace

// Every tile starts dirty over its full area, so a still picture becomes due as a whole once
// kSettleMin has passed. The budget starts full.
DamageTracker::DamageTracker(uint32_t width, uint32_t height, TimePoint now, std::shared_ptr<base::Clock> clock)
    : last_refill_(now),
      columns_((width + kT - 1) / kT),
      rows_((height + kT - 1) / kT),
      width_(width),
      height_(height),
      clock_(clock ? std::move(clock) : base::system_clock()) {
  tiles_.resize(size_t{columns_} * rows_);
  for (size_t t = 0; t < tiles_.size(); ++t) {
    TileState& s = tiles_[t];
    s.last_change = now;
    s.settle = kSettleMin;
    s.dirty = 1;
    const Box b = full_rect(t);
    s.x0 = b.x0, s.y0 = b.y0, s.x1 = b.x1, s.y1 = b.y1;
  }
  // 0.375 bytes per pixel, but at least 3 MiB: 1920 x 1080 would give 777600, so the floor
  // applies.
  budget_ = budget_cap_ = std::max(double(width) * double(height) * 0.375, 3145728.0);
}

DamageTracker::Box DamageTracker::full_rect(size_t t) const {
  // Tiles in the last column and row are cut at the layer edge: at width 100, tile 1 spans x 64 to
  // 100.
  const uint32_t x0 = static_cast<uint32_t>(t % columns_) * kT, y0 = static_cast<uint32_t>(t / columns_) * kT;
  return {x0, y0, std::min(width_, x0 + kT), std::min(height_, y0 + kT)};
}

// Uses the same due test as refine but ignores budget and time, so the areas may cover more than a
// pass gets to. Whole tiles are reported even where the dirty box is smaller.
std::vector<DamageRect> DamageTracker::due_areas(TimePoint now) const {
  std::vector<DamageRect> out;
  for (size_t t = 0; t < tiles_.size(); ++t) {
    if (!due(tiles_[t], now)) continue;
    Box b = full_rect(t);
    // Neighbours in the row join, as a pass widens patches along a row.
    while ((t + 1) % columns_ != 0 && due(tiles_[t + 1], now)) b.x1 = full_rect(++t).x1;
    out.push_back({static_cast<uint16_t>(b.x0), static_cast<uint16_t>(b.y0), static_cast<uint16_t>(b.x1 - b.x0),
                   static_cast<uint16_t>(b.y1 - b.y0)});
  }
  return out;
}

size_t DamageTracker::dirty_tiles() const {
  return static_cast<size_t>(std::count_if(tiles_.begin(), tiles_.end(), [](const TileState& t) { return t.dirty; }));
}

bool DamageTracker::add_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TimePoint now) {
  const uint32_t x0 = std::min(x, width_), y0 = std::min(y, height_);
  // The sum is made in 64 bits, so a large x + w is clipped instead of wrapping to a small value.
  const uint32_t x1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{x} + w, width_));
  const uint32_t y1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{y} + h, height_));
  if (x0 >= x1 || y0 >= y1) return false;
  bool hit_sharp = false;
  // Ends are exclusive, hence the - 1: a rectangle ending at 128 touches tile 1 last, not tile 2.
  for (uint32_t r = y0 / kT; r <= (y1 - 1) / kT; ++r) {
    for (uint32_t c = x0 / kT; c <= (x1 - 1) / kT; ++c) {
      const size_t t = size_t{r} * columns_ + c;
      TileState& s = tiles_[t];
      const Box full = full_rect(t);
      const Box part{std::max(x0, full.x0), std::max(y0, full.y0), std::min(x1, full.x1), std::min(y1, full.y1)};
      // After more than ten seconds without a change the tile loses its lengthened wait.
      if (now - s.last_change > std::chrono::seconds(10)) s.settle = kSettleMin;
      if (s.dirty) {
        s.x0 = std::min(s.x0, part.x0), s.y0 = std::min(s.y0, part.y0);
        s.x1 = std::max(s.x1, part.x1), s.y1 = std::max(s.y1, part.y1);
      } else {
        // The first change after a refinement starts a new box, since the old one has been sent.
        // Only this change can lengthen the wait, from 250 ms to 500, 1000 and at most 2000; boxes
        // under 1024 pixels, such as a small blinking spot, do not count.
        s.x0 = part.x0, s.y0 = part.y0, s.x1 = part.x1, s.y1 = part.y1;
        const uint64_t px = uint64_t{part.x1 - part.x0} * (part.y1 - part.y0);
        // A tile that changes again right after its refinement waits longer each time.
        if (px > 1023 && s.last_refined && now - *s.last_refined < std::chrono::milliseconds(1500))
          s.settle = std::min<Duration>(s.settle * 2, kSettleMax);
      }
      s.dirty = 1;
      s.last_change = now;
      // Read before the next line clears it. A partly changed tile stays sharp outside its box, so
      // further hits are still reported until the box covers the whole tile.
      hit_sharp = hit_sharp || s.sharp;
      if (Box{s.x0, s.y0, s.x1, s.y1} == full) s.sharp = false;
    }
  }
  return hit_sharp;
}

std::vector<DamageRect> DamageTracker::add_rects(std::span<const DamageRect> rects, TimePoint now) {
  std::vector<DamageRect> out;
  for (const DamageRect& r : rects) {
    if (!add_rect(r.x, r.y, r.w, r.h, now)) continue;
    // add_rect clipped to the layer; report the same clipped rectangle.
    const uint32_t x0 = std::min<uint32_t>(r.x, width_), y0 = std::min<uint32_t>(r.y, height_);
    const uint32_t x1 = std::min<uint32_t>(uint32_t{r.x} + r.w, width_), y1 = std::min<uint32_t>(uint32_t{r.y} + r.h, height_);
    out.push_back({static_cast<uint16_t>(x0), static_cast<uint16_t>(y0), static_cast<uint16_t>(x1 - x0),
                   static_cast<uint16_t>(y1 - y0)});
  }
  return out;
}

std::optional<DamageRect> DamageTracker::mark_full(TimePoint now) {
  // Must be taken before add_rect, which clears the flag of every tile it covers completely.
  const bool any_sharp = std::any_of(tiles_.begin(), tiles_.end(), [](const TileState& t) { return t.sharp; });
  add_rect(0, 0, width_, height_, now);
  for (TileState& t : tiles_) t.sharp = false;
  if (!any_sharp) return std::nullopt;
  counters_.damage_bytes += 21;
  counters_.damage_messages += 1;
  return DamageRect{0, 0, static_cast<uint16_t>(std::min<uint32_t>(width_, 0xffff)),
                    static_cast<uint16_t>(std::min<uint32_t>(height_, 0xffff))};
}

std::vector<Tile> DamageTracker::refine(std::span<const uint8_t> rgb, TimePoint now) {
  std::vector<Tile> out;
  // A picture of the wrong size returns before the pass time, budget or any tile is touched.
  if (rgb.size() != size_t{width_} * height_ * 3) return out;
  last_pass_ = now;
  const double secs = std::chrono::duration<double>(now - last_refill_).count();
  // Half a second adds 196608 bytes, up to the cap. A `now` earlier than the last refill adds
  // nothing rather than draining the budget.
  budget_ = std::min(budget_ + std::max(secs, 0.0) * kRefillPerSecond, budget_cap_);
  last_refill_ = now;

  std::vector<size_t> cand;
  for (size_t t = 0; t < tiles_.size(); ++t)
    if (due(tiles_[t], now)) cand.push_back(t);
  // Tiles at rest longest go first, so they are served before budget or time runs out; ties keep
  // tile order.
  std::stable_sort(cand.begin(), cand.end(),
                   [&](size_t a, size_t b) { return tiles_[a].last_change < tiles_[b].last_change; });

  std::vector<uint8_t> used(tiles_.size(), 0), patch;
  const TimePoint start = clock_->now();
  for (size_t t : cand) {
    if (used[t]) continue;
    // Checked before each patch, not during it: the last patch may push the budget below zero, and
    // later passes then send nothing until the refill has paid that back.
    if (budget_ <= 0 || clock_->now() - start > kPassLimit) break;
    const TileState& s = tiles_[t];
    const Box full = full_rect(t);
    Box box = s.dirty ? Box{s.x0, s.y0, s.x1, s.y1} : full;
    size_t n = 1;
    if (box == full) {
      // Merge following still, wholly changed tiles of the same row into one patch.
      const size_t row_end = (t / columns_ + 1) * columns_;
      for (size_t u = t + 1; u < row_end && n < kWidenMax; ++u, ++n) {
        const TileState& o = tiles_[u];
        // Candidates are ordered by age, not position, so a neighbour may already belong to an
        // earlier patch.
        if (used[u] || !due(o, now) || !(Box{o.x0, o.y0, o.x1, o.y1} == full_rect(u))) break;
        box.x1 = full_rect(u).x1;
      }
    }
    if (box.x1 <= box.x0 || box.y1 <= box.y0) continue;
    const uint32_t w = box.x1 - box.x0, h = box.y1 - box.y0;
    patch.resize(size_t{w} * h * 3);
    for (uint32_t i = 0; i < h; ++i)
      std::memcpy(patch.data() + size_t{i} * w * 3, rgb.data() + (size_t{box.y0 + i} * width_ + box.x0) * 3,
                  size_t{w} * 3);
    auto png = imagecodec::encode_png_rgb(patch, w, h, imagecodec::PngContent::Screen);
    // The tiles stay dirty and uncharged, so the next pass tries them again.
    if (!png) continue;
    std::vector<uint8_t> bytes = std::move(*png);
    // JPEG is tried only when PNG needs more than one byte per pixel, and wins only below half its
    // size: for 64 x 64 a PNG of 5000 bytes exceeds 4096, and the JPEG must stay under 2500.
    if (w >= 16 && h >= 16 && bytes.size() > size_t{w} * h) {
      auto jpeg = encoder::encode_jpeg(patch, w, h, 95);
      if (jpeg && 2 * jpeg->size() < bytes.size()) bytes = std::move(*jpeg);
    }
    const double cost = double(bytes.size()) + kPatchOverhead;
    budget_ -= cost;
    counters_.patch_bytes += bytes.size() + kPatchOverhead;
    counters_.patches += 1;
    counters_.tiles_refined += n;
    // Covers all merged tiles. last_refined lets add_rect notice a tile that changes again soon.
    for (size_t u = t; u < t + n; ++u) {
      used[u] = 1;
      tiles_[u].dirty = 0;
      tiles_[u].sharp = true;
      tiles_[u].last_refined = now;
    }
    out.push_back(Tile{box.x0, box.y0, w, h, std::move(bytes)});
  }
  return out;
}

std::vector<proto::Refine> pack_refine(std::vector<Tile> patches, uint32_t width, uint32_t height) {
  std::vector<proto::Refine> out;
  uint64_t count = 0;
  for (Tile& p : patches) {
    const uint64_t cost = p.jpeg.size() + kPatchOverhead;
    // Patches keep their order. Costs of 200000 and 60000 share a message; another 5000 would make
    // 265000, above 262144, and opens the next.
    if (out.empty() || (!out.back().tiles.empty() && count + cost > kRefineMsgMax)) {
      out.push_back(proto::Refine{width, height, {}});
      count = 0;
    }
    out.back().tiles.push_back(std::move(p));
    count += cost;
  }
  return out;
}

}  // namespace damage
