/*
 * Turns captured pictures into messages for the viewer: Damage for regions that changed, Refine
 * tiles for parts that have held still. `upkeep` decides whether a tracker exists,
 * `changed_regions` feeds it, and `layer_refine` asks it for due areas, brings their RGB up to
 * date and sends the resulting patches. `next_pass` tells when that is next worth trying, from a
 * cached answer that has to be dropped whenever the tracker changes. `whole_refine` works without
 * the tracker and encodes the full picture block by block.
 */
#include "host/refine_control.hpp"

#include <algorithm>
#include <chrono>

#include <tmmintrin.h>

#include "media/codec/encoder.hpp"
#include "media/codec/h264_text.hpp"
#include "media/codec/image_codec.hpp"
#include "host/capture_loop_frames.hpp"

namespace hostside {

using h264::cat;
using namespace std::chrono_literals;

namespace {

constexpr auto kPassGap = 250ms;
constexpr auto kStatsGap = 30s;
constexpr size_t kJpegTry = 24577;

// n pixels of 4 bytes into 3-byte R, G, B; the red byte at `r`, blue at 2 - r.
void to_rgb_scalar(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t n, int r) {
  for (size_t i = 0; i < n; ++i) {
    dst[3 * i] = src[4 * i + r];
    dst[3 * i + 1] = src[4 * i + 1];
    dst[3 * i + 2] = src[4 * i + 2 - r];
  }
}

// Four pixels a shuffle. Each store writes 16 bytes for 12, so it stops while the four
// beyond still belong to the row; the rest goes the scalar way.
__attribute__((target("ssse3"))) void to_rgb_ssse3(const uint8_t* src, uint8_t* dst, size_t n, int r) {
  // Each entry names a source byte: with r == 2, bytes 2, 1, 0 become R, G, B of the first pixel
  // and 6, 5, 4 those of the second. The -1 entries write four zeros, which the next store or the
  // scalar rest overwrites.
  const __m128i order = r == 2 ? _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
                               : _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  size_t i = 0;
  // 16 bytes must be left at 3 * i, hence six pixels, not four. For n = 10 it runs at i = 0 and 4,
  // the last store ends at byte 28 of 30, and the scalar code takes pixels 8 and 9.
  for (; i + 6 <= n; i += 4) {
    const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * i), _mm_shuffle_epi8(px, order));
  }
  to_rgb_scalar(src + 4 * i, dst + 3 * i, n - i, r);
}

void to_rgb(const uint8_t* src, uint8_t* dst, size_t n, int r) {
  // The processor is asked once; the SSSE3 path must not run where the instructions do not exist.
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3) to_rgb_ssse3(src, dst, n, r);
  else to_rgb_scalar(src, dst, n, r);
}

// Damage rectangles carry 16-bit fields, so a side of 70000 is cut to 65535 instead of wrapping to
// 4464.
proto::DamageRect whole(uint32_t w, uint32_t h) {
  return {0, 0, uint16_t(std::min<uint32_t>(w, 65535)), uint16_t(std::min<uint32_t>(h, 65535))};
}

}  // namespace

std::vector<proto::DamageRect> to_layer_rects(std::span<const damage::DirtyRect> rects, uint32_t cw, uint32_t ch,
                                              uint32_t lw, uint32_t lh) {
  std::vector<proto::DamageRect> out;
  if (!cw || !ch || !lw || !lh) return out;
  const uint64_t m = (lw != cw || lh != ch) ? 2 : 1;
  for (const auto& r : rects) {
    // Clipped while still signed: a negative edge cast to uint64_t below would turn into a huge
    // coordinate.
    const int64_t right = std::min<int64_t>(r.right, cw), bottom = std::min<int64_t>(r.bottom, ch);
    const int64_t left = std::max<int64_t>(r.left, 0), top = std::max<int64_t>(r.top, 0);
    if (right <= left || bottom <= top) continue;
    auto floor_to = [](uint64_t v, uint64_t l, uint64_t c) { return v * l / c; };
    auto ceil_to = [](uint64_t v, uint64_t l, uint64_t c) { return (v * l + c - 1) / c; };
    // Rounds outwards before the margin is added. Capture columns 100 to 200 of 1920 on a 1280
    // layer: 66.7 goes down to 66 and, less 2, to 64; 133.3 goes up to 134 and, plus 2, to 136,
    // giving x 64 and width 72.
    const uint64_t fx = floor_to(uint64_t(left), lw, cw), fy = floor_to(uint64_t(top), lh, ch);
    const uint64_t x0 = fx > m ? fx - m : 0, y0 = fy > m ? fy - m : 0;
    const uint64_t x1 = std::min<uint64_t>(lw, ceil_to(uint64_t(right), lw, cw) + m);
    const uint64_t y1 = std::min<uint64_t>(lh, ceil_to(uint64_t(bottom), lh, ch) + m);
    if (x1 <= x0 || y1 <= y0) continue;
    auto u16 = [](uint64_t v) { return uint16_t(std::min<uint64_t>(v, 65535)); };
    out.push_back({u16(x0), u16(y0), u16(x1 - x0), u16(y1 - y0)});
  }
  return out;
}

// `rgb` must hold width * height * 3 bytes; the row copies do not check it, `whole_refine` does so
// before calling.
std::optional<proto::Refine> whole_picture_refine(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  proto::Refine out{width, height, {}};
  uint64_t total = 0;
  std::vector<uint8_t> block;
  for (uint32_t y = 0; y < height; y += kWholeBlock) {
    for (uint32_t x = 0; x < width; x += kWholeBlock) {
      // Blocks at the right and bottom edge are smaller: 600 x 300 gives widths 256, 256, 88 and
      // heights 256, 44, so six tiles.
      const uint32_t w = std::min(kWholeBlock, width - x), h = std::min(kWholeBlock, height - y);
      block.resize(size_t{w} * h * 3);
      for (uint32_t r = 0; r < h; ++r)
        std::copy_n(rgb.data() + (size_t{y + r} * width + x) * 3, size_t{w} * 3, block.data() + size_t{r} * w * 3);
      auto png = imagecodec::encode_png_rgb(block, w, h, imagecodec::PngContent::Screen);
      if (!png) return std::nullopt;
      std::vector<uint8_t> bytes = std::move(*png);
      // Smaller PNGs are kept without trying JPEG. A PNG of 30000 bytes gives way only to a JPEG
      // of at most 14999; a failed JPEG leaves the PNG in place.
      if (bytes.size() >= kJpegTry) {
        auto jpg = encoder::encode_jpeg(block, w, h, 95);
        if (jpg && jpg->size() * 2 < bytes.size()) bytes = std::move(*jpg);
      }
      // Counts 20 bytes on top of each tile's data, so many tiny tiles also use up the cap.
      total += bytes.size() + 20;
      if (total > kWholeRefineCap) return std::nullopt;
      out.tiles.push_back({x, y, w, h, std::move(bytes)});
    }
  }
  return out;
}

// `last_stats_` reads the member `clock_`, since the parameter has been moved from by then; this
// relies on `clock_` being declared first.
RefineControl::RefineControl(std::shared_ptr<base::Clock> clock, Send send, Log log)
    : clock_(std::move(clock)), send_(std::move(send)), log_(std::move(log)), last_stats_(clock_->now()) {}

void RefineControl::send_whole_layer(uint32_t w, uint32_t h) { send_(proto::Damage{w, h, {whole(w, h)}}); }

// Needs a live tracker for the size; callers that drop the tracker use `send_whole_layer` instead.
void RefineControl::send_damage(std::vector<proto::DamageRect> rects) {
  send_(proto::Damage{tracker_->width(), tracker_->height(), std::move(rects)});
}

void RefineControl::upkeep(bool layer_mode, uint32_t tw, uint32_t th) {
  if (layer_mode) {
    if (tracker_ && tracker_->width() == tw && tracker_->height() == th) return;
    next_pass_.reset();
    // A new size means a new tracker: tile states, budget and pass times start afresh, and the
    // Damage below covers the whole new layer.
    tracker_.emplace(tw, th, clock_->now(), clock_);
    damage_bytes_ = damage_msgs_ = 0;
    send_whole_layer(tw, th);
    hashes_.clear();
  } else if (tracker_) {
    // The size is read before the tracker goes, because the closing Damage still has to name the
    // old layer's dimensions.
    const uint32_t w = tracker_->width(), h = tracker_->height();
    tracker_.reset();
    next_pass_.reset();
    send_whole_layer(w, h);
    hashes_.clear();
  }
}

void RefineControl::reset() {
  next_pass_.reset();
  if (tracker_) {
    const uint32_t w = tracker_->width(), h = tracker_->height();
    tracker_.reset();
    send_whole_layer(w, h);
  }
  hashes_.clear();
}

void RefineControl::changed_regions(capture::Capturer& capturer, uint32_t cw, uint32_t ch, uint32_t tw,
                                    uint32_t th) {
  next_pass_.reset();
  const auto now = clock_->now();
  std::vector<damage::DirtyRect> rects;
  if (auto reported = capturer.damage()) {
    for (const auto& r : *reported) rects.push_back({r.left, r.top, r.right, r.bottom});
  } else if (capturer.name() == "dxgi") {
    // Duplication without a list means everything changed; no hashing needed.
    if (tracker_)
      if (auto r = tracker_->mark_full(now)) send_damage({*r});
    return;
  } else {
    // Without a reported list, block hashes find the changes. A frame whose buffer is shorter than
    // width * height * 4 cannot be hashed, so the entire capture counts as changed.
    capture::CapturedFrame f = capturer.frame();
    if (f.pixels.size() >= size_t{f.width} * 4 * f.height && f.width && f.height)
      rects = damage::changed_blocks(hashes_, f.pixels, f.width, f.height);
    else
      rects.push_back({0, 0, int32_t(cw), int32_t(ch)});
  }
  // Tested only after the hashing, so the hashes follow the picture even while no layer exists.
  if (!tracker_) return;
  std::vector<proto::DamageRect> layer = to_layer_rects(rects, cw, ch, tw, th);
  std::vector<proto::DamageRect> result = tracker_->add_rects(layer, now);
  // Too many rectangles for one message: the whole layer is marked and sent as one.
  if (result.size() > kMaxDamageRects) {
    if (auto r = tracker_->mark_full(now)) send_damage({*r});
    return;
  }
  if (result.empty()) return;
  damage_bytes_ += 8 * result.size() + 13;
  ++damage_msgs_;
  send_damage(std::move(result));
}

bool RefineControl::due_rgb_areas(capture::Capturer& capturer, uint32_t tw, uint32_t th,
                                  std::span<const proto::DamageRect> areas) {
  const capture::CapturedFrame f = capturer.frame();
  if (f.width != tw || f.height != th || f.pixels.size() < size_t{tw} * th * 4) return false;  // scaled
  rgb_.resize(size_t{tw} * th * 3);
  for (const auto& a : areas) {
    // Widened to 32 bits before adding, as a.x + a.w may pass 65535, then clipped to the picture.
    // Pixels of `rgb_` outside the areas keep older content, so a pass may read only the areas
    // asked for here.
    const uint32_t x0 = std::min<uint32_t>(a.x, tw), x1 = std::min<uint32_t>(uint32_t{a.x} + a.w, tw);
    const uint32_t y1 = std::min<uint32_t>(uint32_t{a.y} + a.h, th);
    for (uint32_t y = a.y; x0 < x1 && y < y1; ++y) {
      const size_t at = size_t{y} * tw + x0;
      to_rgb(f.pixels.data() + 4 * at, rgb_.data() + 3 * at, x1 - x0, f.bgra ? 2 : 0);
    }
  }
  return true;
}

std::optional<base::Clock::time_point> RefineControl::next_pass() const {
  // Asked every cycle, and it looks at every tile: the answer holds until the layer changes.
  if (!next_pass_) next_pass_ = find_next_pass();
  return *next_pass_;
}

std::optional<base::Clock::time_point> RefineControl::find_next_pass() const {
  if (!tracker_) return std::nullopt;
  std::optional<base::Clock::time_point> settled;
  for (const auto& s : tracker_->tiles())
    if (s.dirty && (!settled || s.last_change + s.settle < *settled)) settled = s.last_change + s.settle;
  if (!settled) return std::nullopt;
  // The later of both times counts: a tile settled at 1000 ms after a pass at 900 ms waits until
  // 1150 ms.
  if (const auto last = tracker_->last_pass()) return std::max(*settled, *last + kPassGap);
  return settled;
}

bool RefineControl::layer_refine(capture::Capturer& capturer, uint32_t tw, uint32_t th) {
  if (!tracker_) return false;
  next_pass_.reset();
  damage::DamageTracker& t = *tracker_;
  const auto now = clock_->now();
  const auto last = t.last_pass();
  if (t.width() == tw && t.height() == th && (!last || now - *last >= kPassGap)) {
    // Works out what the budget would be by now, so no pixels are fetched when it is used up or no
    // tile is due. Without an earlier pass, 1e9 seconds stand in for the elapsed time and the cap
    // sets the limit.
    const double secs = last ? std::chrono::duration<double>(now - *last).count() : 1e9;
    const double budget = std::min(t.budget() + std::max(secs, 0.0) * damage::kRefillPerSecond, t.budget_cap());
    const bool any_due = std::any_of(t.tiles().begin(), t.tiles().end(), [&](const damage::TileState& s) {
      return s.dirty && now - s.last_change >= s.settle;
    });
    if (budget > 0 && any_due) {
      const auto areas = t.due_areas(now);
      // A scaled capture cannot be converted area by area, so the whole picture is fetched at
      // layer size. The size check after it skips the pass if that failed, and the tiles stay
      // dirty.
      if (!due_rgb_areas(capturer, tw, th, areas)) rgb_ = rgb_frame(capturer, tw, th);
      if (rgb_.size() == size_t{tw} * th * 3) {
        auto patches = t.refine(rgb_, now);
        if (!patches.empty())
          for (auto& m : damage::pack_refine(std::move(patches), tw, th)) send_(m);
      }
    }
  }
  // Counted after the pass, so the answer already reflects the tiles it refined.
  const size_t pending = t.dirty_tiles();
  if (now - last_stats_ >= kStatsGap) {
    last_stats_ = now;
    const auto& c = t.counters();
    log_(cat("refine layer ", t.width(), "x", t.height(), ": ", c.patch_bytes / 1024, " KB in ", c.patches,
             " patches (", c.tiles_refined, " tiles), damage ", damage_msgs_, " msgs ", damage_bytes_ / 1024,
             " KB, pending ", pending));
  }
  return pending == 0;
}

bool RefineControl::whole_refine(capture::Capturer& capturer, uint32_t width, uint32_t height, bool log_timing) {
  const auto start = clock_->now();
  if (!width || !height) return false;
  std::vector<uint8_t> rgb = rgb_frame(capturer, width, height);
  if (rgb.size() != size_t{width} * height * 3) return false;
  auto refine = whole_picture_refine(rgb, width, height);
  if (!refine) {
    log_("Refine uebersprungen (zu gross)");
    return true;
  }
  uint64_t bytes = 0;
  // The `jpeg` field holds whichever encoding was kept, PNG or JPEG.
  for (const auto& t : refine->tiles) bytes += t.jpeg.size();
  const size_t tiles = refine->tiles.size();
  send_(*refine);
  if (log_timing) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start).count();
    log_(cat("Refine ", width, "x", height, ": ", tiles, " tiles, ", bytes / 1024, " KB, ", int64_t(ms), " ms"));
  }
  return true;
}

}  // namespace hostside
