/*
 * Finds vertical scrolling between two pictures and plans which blocks can be copied instead of
 * coded. ShiftFinder::find hashes rows in vertical stripes and lets rows found at another height
 * vote for their distance, keeping the hashes for the next call. plan_moves takes such a shift and
 * compares the actual bytes block by block, so a hash collision cannot mark a wrong block as
 * moved. In both, a positive shift means that row y of the new picture stands at row y + shift of
 * the old one.
 */
#include "media/codec/scroll_detect.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <emmintrin.h>

namespace h264 {

namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

// A row segment's hash: four independent lanes, so the multiplies overlap.
uint64_t hash_bytes(const uint8_t* p, size_t n) {
  // Different starting values keep the lanes distinct. Bytes after the last full 32 go into the
  // first two lanes, and the length enters the final mix.
  uint64_t h[4] = {1, 2, 3, 4};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 4; ++k) h[k] = (h[k] ^ load64(p + i + 8 * k)) * kMul;
  for (; i + 8 <= n; i += 8) h[0] = (h[0] ^ load64(p + i)) * kMul;
  for (; i < n; ++i) h[1] = (h[1] ^ p[i]) * kMul;
  uint64_t out = n;
  for (uint64_t v : h) out = (out ^ (v ^ (v >> 31))) * kMul;
  return out ^ (out >> 29);
}

}  // namespace

// Hashes are stored stripe by stripe, so one stripe's rows lie next to each other. Columns left
// over when the width does not divide evenly are not hashed.
void ShiftFinder::hash_rows(const uint8_t* plane, uint32_t width, uint32_t height, std::vector<uint64_t>& out) const {
  const uint32_t stripe = width / kStripes;
  out.resize(size_t(kStripes) * height);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = plane + size_t(y) * width;
    for (uint32_t s = 0; s < kStripes; ++s) out[size_t(s) * height + y] = hash_bytes(row + s * stripe, stripe);
  }
}

// Returns 0 when no shift is found. If content moved up by 40, row 100 now matches old row 140 and
// votes for +40.
int32_t ShiftFinder::find(const uint8_t* before, const uint8_t* now, uint32_t width, uint32_t height,
                          int32_t max_shift) {
  max_shift = std::min<int32_t>(max_shift, int32_t(height) - 1);
  if (width < kStripes * 8 || height < 2 || max_shift < 1) {
    have_ = false;
    return 0;
  }
  // At an unchanged size the last call's `now` hashes become the `before` hashes and `before` is
  // not read. Callers must therefore pass the previous `now` as `before`.
  if (!have_ || width != width_ || height != height_) hash_rows(before, width, height, before_);
  else before_.swap(now_);
  hash_rows(now, width, height, now_);
  width_ = width;
  height_ = height;
  have_ = true;

  // Each stripe: rows of `now` whose content stands once in `before`, at another row,
  // vote for that distance. Rows seen more than once (blank lines) say nothing.
  const size_t slots = std::bit_ceil(size_t(height) * 2);
  // One counter per shift from -max_shift to max_shift, shared by the stripes: a limit of 100
  // gives 201 counters, with shift 0 at index 100.
  votes_.assign(size_t(max_shift) * 2 + 1, 0);
  for (uint32_t s = 0; s < kStripes; ++s) {
    // In a slot, row -1 means free, -2 a hash seen more than once, and other values the only row
    // with that hash. The table has at least twice as many slots as rows, so probing always
    // reaches a free one.
    table_.assign(slots, Slot{0, -1});
    const uint64_t* b = &before_[size_t(s) * height];
    const uint64_t* n = &now_[size_t(s) * height];
    for (uint32_t y = 0; y < height; ++y) {
      size_t at = size_t(b[y]) & (slots - 1);
      while (table_[at].row != -1 && table_[at].hash != b[y]) at = (at + 1) & (slots - 1);
      if (table_[at].row == -1)
        table_[at] = Slot{b[y], int32_t(y)};
      else
        table_[at].row = -2;
    }
    for (uint32_t y = 0; y < height; ++y) {
      if (n[y] == b[y]) continue;  // in place
      size_t at = size_t(n[y]) & (slots - 1);
      while (table_[at].row != -1 && table_[at].hash != n[y]) at = (at + 1) & (slots - 1);
      // Skips rows that are missing from the old picture as well as repeated ones.
      if (table_[at].row < 0) continue;
      const int32_t d = table_[at].row - int32_t(y);
      if (d != 0 && d >= -max_shift && d <= max_shift) ++votes_[size_t(d + max_shift)];
    }
  }
  // Fewer than a few rows are chance matches.
  constexpr uint32_t kEnough = 8;
  // On a tie the first maximum wins, which is the lowest shift.
  const auto best = std::max_element(votes_.begin(), votes_.end());
  if (*best < kEnough) return 0;
  return int32_t(best - votes_.begin()) - max_shift;
}

namespace {

// Per 16-byte chunk of a row: set where `a` differs from `b`, or with `b2` from the
// rounded mean of rows `b` and `b2` (the decoder's half-row chroma).
void mark_differing(const uint8_t* a, const uint8_t* b, const uint8_t* b2, uint32_t chunks, uint8_t* differs) {
  for (uint32_t c = 0; c < chunks; ++c) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c * 16));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c * 16));
    if (b2) y = _mm_avg_epu8(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b2 + c * 16)));
    // Results are ORed in, so one differing row marks the chunk for the whole block.
    differs[c] |= uint8_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xffff);
  }
}

// A row's last, narrower chunk.
uint8_t tail_differs(const uint8_t* a, const uint8_t* b, const uint8_t* b2, uint32_t n) {
  uint8_t d = 0;
  // Uses the same rounding as _mm_avg_epu8, so narrow and full chunks are judged alike.
  for (uint32_t x = 0; x < n; ++x) d |= a[x] ^ (b2 ? uint8_t((b[x] + b2[x] + 1) >> 1) : b[x]);
  return d;
}

}  // namespace

// Fills one plan entry per 16x16 block and returns how many must be coded. Moved requires luma and
// chroma to match exactly at the shifted position.
size_t plan_moves(const uint8_t* before, const uint8_t* now, uint32_t width, uint32_t height, int32_t shift,
                  std::span<const uint8_t> unchanged, std::vector<MovePlan>& plan) {
  const uint32_t mbw = (width + 15) / 16, mbh = (height + 15) / 16, full = width / 16, rest = width % 16;
  plan.assign(size_t(mbw) * mbh, MovePlan::Code);
  // The right shift rounds down, so -3 gives half -2 with odd set: the chroma position -1.5 lies
  // between rows -2 and -1.
  const int32_t H = int32_t(height), CH = H / 2, half = shift >> 1;
  const bool odd = shift & 1;
  const uint8_t* now_c = now + size_t(width) * height;
  const uint8_t* before_c = before + size_t(width) * height;
  std::vector<uint8_t> differs(mbw);
  size_t code = 0;
  for (uint32_t mby = 0; mby < mbh; ++mby) {
    // Row by row across the picture: each row is read once, in order.
    const int32_t y0 = int32_t(mby) * 16, rows = std::min(16, H - y0);
    const int32_t cy0 = int32_t(mby) * 8, crows = std::min(8, CH - cy0);
    // The source rows must lie wholly inside the old picture; an odd shift needs one more chroma
    // row. At height 720 and shift 40 the block row at 704 would reach row 759, so none of its
    // blocks can be moved.
    const bool inside = y0 + shift >= 0 && y0 + rows - 1 + shift < H && cy0 + half >= 0 &&
                        cy0 + crows - 1 + half + int32_t(odd) < CH;
    std::fill(differs.begin(), differs.end(), uint8_t(inside ? 0 : 1));
    for (int32_t r = 0; inside && r < rows; ++r) {
      const uint8_t* a = now + size_t(y0 + r) * width;
      const uint8_t* b = before + size_t(y0 + r + shift) * width;
      mark_differing(a, b, nullptr, full, differs.data());
      // The last block column compares only the remaining bytes, so it does not run into the next
      // row.
      if (rest) differs[full] |= tail_differs(a + full * 16, b + full * 16, nullptr, rest);
    }
    // Chroma; an odd shift lands between two rows of before.
    for (int32_t r = 0; inside && r < crows; ++r) {
      // Interleaved chroma has 16 bytes for a block's 8 pairs, so the luma column numbers apply
      // here too.
      const uint8_t* a = now_c + size_t(cy0 + r) * width;
      const uint8_t* b = before_c + size_t(cy0 + r + half) * width;
      const uint8_t* b2 = odd ? b + width : nullptr;
      mark_differing(a, b, b2, full, differs.data());
      if (rest) differs[full] |= tail_differs(a + full * 16, b + full * 16, b2 ? b2 + full * 16 : nullptr, rest);
    }
    for (uint32_t mbx = 0; mbx < mbw; ++mbx) {
      const size_t i = size_t(mby) * mbw + mbx;
      // Unchanged blocks stay Keep even if they also match at the shift. Blocks beyond the end of
      // `unchanged` count as changed.
      if (i < unchanged.size() && unchanged[i])
        plan[i] = MovePlan::Keep;
      else if (!differs[mbx])
        plan[i] = MovePlan::Moved;
      else
        ++code;
    }
  }
  return code;
}

}  // namespace h264
