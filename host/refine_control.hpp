// The capture loop's handling of the sharp refine layer: the viewer's layer exists
// while video runs with the layer wanted; changed regions become Damage, still tiles
// become Refine patches; viewers without the layer get one sharp copy of the whole
// still picture instead.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "media/capture/capturer.hpp"
#include "media/codec/damage.hpp"
#include "media/codec/damage_tracker.hpp"
#include "proto/msg.hpp"

namespace hostside {

// Changed capture rectangles as layer rectangles, widened by a margin (2 when the
// layer is scaled, else 1) so scaling never leaves a stale edge.
std::vector<proto::DamageRect> to_layer_rects(std::span<const damage::DirtyRect> rects, uint32_t cw, uint32_t ch,
                                              uint32_t lw, uint32_t lh);

inline constexpr uint32_t kWholeBlock = 256;
inline constexpr uint64_t kWholeRefineCap = 12u << 20;
inline constexpr size_t kMaxDamageRects = 4096;

// The whole packed RGB picture as 256 x 256 PNG blocks (JPEG 95 where it is less than
// half the PNG); none when a block fails or the total passes 12 MiB.
std::optional<proto::Refine> whole_picture_refine(std::span<const uint8_t> rgb, uint32_t width, uint32_t height);

class RefineControl {
 public:
  using Send = std::function<bool(const proto::Msg&)>;
  using Log = std::function<void(std::string_view)>;

  RefineControl(std::shared_ptr<base::Clock> clock, Send send, Log log);

  // After a new picture: the tracker follows layer mode and the target size.
  void upkeep(bool layer_mode, uint32_t target_w, uint32_t target_h);
  // After a new picture: its changed regions, kept in the hashes and sent as Damage.
  void changed_regions(capture::Capturer& capturer, uint32_t cw, uint32_t ch, uint32_t target_w,
                       uint32_t target_h);
  // A still cycle in layer mode; answers whether no dirty tile is left.
  bool layer_refine(capture::Capturer& capturer, uint32_t target_w, uint32_t target_h);
  // A still cycle without the layer: false when the picture could not be fetched (no
  // refine happened); true otherwise, also when it was skipped as too large.
  bool whole_refine(capture::Capturer& capturer, uint32_t width, uint32_t height, bool log_timing);
  // Drops the layer (with a whole-layer Damage) and forgets the hashes.
  void reset();

  // When layer_refine has work next: the first dirty tile's settling and the gap between
  // passes; none without a layer or a dirty tile.
  std::optional<base::Clock::time_point> next_pass() const;

  bool has_layer() const { return tracker_.has_value(); }
  const damage::DamageTracker* tracker() const { return tracker_ ? &*tracker_ : nullptr; }

 private:
  std::optional<base::Clock::time_point> find_next_pass() const;
  void send_whole_layer(uint32_t w, uint32_t h);
  void send_damage(std::vector<proto::DamageRect> rects);
  // Brings the areas of `rgb_` up to date from an unscaled capture; false when the
  // capture is of another size.
  bool due_rgb_areas(capture::Capturer& capturer, uint32_t tw, uint32_t th, std::span<const proto::DamageRect> areas);

  std::shared_ptr<base::Clock> clock_;
  Send send_;
  Log log_;
  std::optional<damage::DamageTracker> tracker_;
  damage::BlockHashes hashes_;
  base::Clock::time_point last_stats_;
  uint64_t damage_bytes_ = 0, damage_msgs_ = 0;  // of the current layer
  // The layer picture as packed RGB; a pass converts only the tiles it may read.
  std::vector<uint8_t> rgb_;
  // next_pass's answer while the layer stays as it is; none: not known.
  mutable std::optional<std::optional<base::Clock::time_point>> next_pass_;
};

}  // namespace hostside
