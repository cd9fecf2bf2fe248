// The host's refine layer: which 64 x 64 tiles changed when, which the viewer holds
// sharp, and the sharp still patches (PNG or JPEG 95) of regions that came to rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "proto/msg.hpp"

namespace damage {

using DamageRect = proto::DamageRect;
using Tile = proto::Tile;
using TimePoint = base::Clock::time_point;
using Duration = base::Clock::duration;

struct TileState {
  TimePoint last_change{};
  Duration settle{};
  std::optional<TimePoint> last_refined;
  uint32_t dirty = 0;
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // dirty box, end exclusive
  bool sharp = false;
};

struct RefineCounters {
  uint64_t patch_bytes = 0, patches = 0, tiles_refined = 0, damage_bytes = 0, damage_messages = 0;
};

inline constexpr std::chrono::milliseconds kSettleMin{250};
inline constexpr std::chrono::milliseconds kSettleMax{2000};
inline constexpr double kRefillPerSecond = 393216.0;
inline constexpr std::chrono::milliseconds kPassLimit{100};

class DamageTracker {
 public:
  // `clock` times the refine pass against its 100 ms limit.
  DamageTracker(uint32_t width, uint32_t height, TimePoint now,
                std::shared_ptr<base::Clock> clock = base::system_clock());

  // Notes changed rectangles; returns those the viewer must drop its sharp copy in.
  std::vector<DamageRect> add_rects(std::span<const DamageRect> rects, TimePoint now);
  // Treats the whole layer as changed; the whole-layer rectangle when anything was sharp.
  std::optional<DamageRect> mark_full(TimePoint now);
  // Sharp patches of the tiles that have been still long enough, within the byte
  // budget and 100 ms. `rgb` is the layer picture, packed RGB.
  std::vector<Tile> refine(std::span<const uint8_t> rgb, TimePoint now);

  // The areas holding every tile a refine pass at `now` may read (runs of due tiles in a
  // tile row); none when nothing is due.
  std::vector<DamageRect> due_areas(TimePoint now) const;

  const RefineCounters& counters() const { return counters_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t columns() const { return columns_; }
  uint32_t rows() const { return rows_; }
  size_t dirty_tiles() const;
  const std::vector<TileState>& tiles() const { return tiles_; }
  std::optional<TimePoint> last_pass() const { return last_pass_; }
  double budget() const { return budget_; }
  double budget_cap() const { return budget_cap_; }

 private:
  struct Box {
    uint32_t x0, y0, x1, y1;
    bool operator==(const Box&) const = default;
  };
  Box full_rect(size_t t) const;
  bool add_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, TimePoint now);  // true: touched a sharp tile
  bool due(const TileState& t, TimePoint now) const { return t.dirty && now - t.last_change >= t.settle; }

  std::vector<TileState> tiles_;
  TimePoint last_refill_;
  std::optional<TimePoint> last_pass_;
  uint32_t columns_ = 0, rows_ = 0;
  double budget_ = 0, budget_cap_ = 0;
  RefineCounters counters_;
  uint32_t width_ = 0, height_ = 0;
  std::shared_ptr<base::Clock> clock_;
};

// Packs patches into Refine messages of at most 256 KiB (each patch counting its
// length + 20); a larger patch travels alone.
std::vector<proto::Refine> pack_refine(std::vector<Tile> patches, uint32_t width, uint32_t height);

}  // namespace damage
