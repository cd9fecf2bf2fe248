/*
 * Brings camera frames to packed NV12 of a wanted size: crop to the target's aspect, then average
 * the source block behind each target sample. `scale_nv12` works out the crop and
 * `scale_nv12_crop` applies it, by plain halving for an exact 2:1 luma crop and otherwise by block
 * lists fed to `average_plane`. RGB frames use the same block lists with three channels and become
 * NV12 at the end. Luma and chroma are handled as separate planes, the chroma in U/V pairs.
 * Nothing is kept between calls.
 */
#include "media/codec/meetcam_convert.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/codec/colour_convert.hpp"

namespace meetcam {
namespace {

// One axis of the area-average rule: block [a, b) of target sample t.
struct Span {
  // Half open: `a` is the first source position and `b` the one after the last, so `b - a` is the
  // count.
  uint32_t a, b;
};

// Splits `length` source positions from `offset` into one block per target. Length 5 onto 2
// targets gives [0, 2) and [2, 5), so no position is lost or used twice when shrinking. When
// enlarging, blocks repeat: length 2 onto 4 gives [0, 1), [0, 1), [1, 2), [1, 2).
std::vector<Span> blocks(uint32_t offset, uint32_t length, uint32_t targets, uint32_t limit) {
  std::vector<Span> v(targets);
  for (uint32_t t = 0; t < targets; ++t) {
    uint64_t a = offset + uint64_t(length) * t / targets;
    // At least one position wide, otherwise enlarging would produce empty blocks.
    uint64_t b = std::max<uint64_t>(offset + uint64_t(length) * (t + 1) / targets, a + 1);
    b = std::min<uint64_t>(b, limit);
    // Keeps `a <= b`, as `average_plane` subtracts them unsigned and a negative width would wrap.
    if (a > b) a = b;
    v[t] = {uint32_t(a), uint32_t(b)};
  }
  return v;
}

// Area average of `channels` interleaved samples per position. Column sums over
// the block's rows first (exact integer sums, so the result equals summing the
// block directly), then the block's columns; the floor division goes through a
// reciprocal: floor((s + 0.5) / n) == floor(s / n) for integers, and the margin of
// 0.5 / n dwarfs the rounding of a double.
void average_plane(const uint8_t* src, size_t src_pitch, size_t channels, const std::vector<Span>& xs,
                   const std::vector<Span>& ys, uint8_t* dst, size_t dst_pitch) {
  // `front()` below needs an element; with no targets there is nothing to write.
  if (xs.empty() || ys.empty()) return;
  // Block starts ascend, so the first one is the leftmost column. Only columns from `lo` to `hi`
  // are summed, and `col` is indexed relative to `lo`.
  uint32_t lo = xs.front().a, hi = lo;
  for (const Span& s : xs) hi = std::max(hi, s.b);
  const size_t width = size_t(hi - lo) * channels;
  const uint8_t* base = src + size_t(lo) * channels;
  // 32 bits hold 255 times more than 16 million rows, far above a camera picture's height.
  std::vector<uint32_t> col(width);
  for (size_t y = 0; y < ys.size(); ++y) {
    uint8_t* row = dst + y * dst_pitch;
    const Span sy = ys[y];
    const uint32_t rows = sy.b - sy.a;
    std::fill(col.begin(), col.end(), 0u);
    for (uint32_t r = sy.a; r < sy.b; ++r) {
      const uint8_t* __restrict p = base + r * src_pitch;
      uint32_t* __restrict c = col.data();
      for (size_t i = 0; i < width; ++i) c[i] += p[i];
    }
    for (size_t x = 0; x < xs.size(); ++x) {
      const Span sx = xs[x];
      const uint32_t n = rows * (sx.b - sx.a);
      // A block is empty only when its axis has zero length; 0 is written instead of dividing by
      // zero.
      if (n == 0) {
        for (size_t k = 0; k < channels; ++k) row[x * channels + k] = 0;
        continue;
      }
      const double inv = 1.0 / double(n);
      for (size_t k = 0; k < channels; ++k) {
        uint64_t sum = 0;
        for (uint32_t c = sx.a; c < sx.b; ++c) sum += col[size_t(c - lo) * channels + k];
        // With sum 7 and n 4 this is 7.5 * 0.25 = 1.875, stored as 1, the floor of 7 / 4.
        row[x * channels + k] = uint8_t((double(sum) + 0.5) * inv);
      }
    }
  }
}

// Exact 2:1 reduction of a plane: (a + b + c + d) >> 2 of each 2 x 2 block.
void halve_plane(const uint8_t* src, size_t src_pitch, uint32_t cols, uint32_t rows, uint8_t* dst,
                 size_t dst_pitch) {
  // The source must hold `2 * cols` bytes in each of `2 * rows` rows. The shift rounds down like
  // `average_plane`: 1 + 2 + 2 + 2 = 7 gives 1.
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* r0 = src + size_t(2 * y) * src_pitch;
    const uint8_t* r1 = r0 + src_pitch;
    uint8_t* o = dst + size_t(y) * dst_pitch;
    uint32_t x = 0;
#if defined(__SSE2__)
    const __m128i lo = _mm_set1_epi16(0x00FF);
    // One pass reads 32 bytes from each of two rows and writes 16, so it runs only while 16
    // outputs remain.
    for (; x + 16 <= cols; x += 16) {
      // Per 16-bit lane: even byte + odd byte, both rows, then >> 2.
      __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x));
      __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * x + 16));
      __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x));
      __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * x + 16));
      // The largest lane sum is 4 * 255 = 1020, which fits 16 bits; after the shift it is at most
      // 255, so the pack never clamps.
      __m128i s0 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a0, lo), _mm_srli_epi16(a0, 8)),
                                 _mm_add_epi16(_mm_and_si128(b0, lo), _mm_srli_epi16(b0, 8)));
      __m128i s1 = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a1, lo), _mm_srli_epi16(a1, 8)),
                                 _mm_add_epi16(_mm_and_si128(b1, lo), _mm_srli_epi16(b1, 8)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x),
                       _mm_packus_epi16(_mm_srli_epi16(s0, 2), _mm_srli_epi16(s1, 2)));
    }
#endif
    // Finishes the columns left over by the vector loop, or does the entire row without SSE2, with
    // the same result.
    for (; x < cols; ++x)
      o[x] = uint8_t((unsigned(r0[2 * x]) + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) >> 2);
  }
}

// The same for interleaved U/V pairs: U and V of each 2 x 2 block of pairs.
void halve_pairs(const uint8_t* src, size_t src_pitch, uint32_t pairs, uint32_t rows, uint8_t* dst,
                 size_t dst_pitch) {
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* r0 = src + size_t(2 * y) * src_pitch;
    const uint8_t* r1 = r0 + src_pitch;
    uint8_t* o = dst + size_t(y) * dst_pitch;
    uint32_t p = 0;
#if defined(__SSE2__)
    const __m128i byte = _mm_set1_epi32(0xFF);
    const __m128i bias32 = _mm_set1_epi32(0x8000);
    const __m128i bias16 = _mm_set1_epi16(int16_t(0x8000));
    // Per 32-bit lane U0 V0 U1 V1: U0 + U1 and V0 + V1, both rows, then >> 2 into U | V << 8.
    auto lanes = [&](const uint8_t* a, const uint8_t* b) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
      __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
      __m128i u = _mm_add_epi32(_mm_add_epi32(_mm_and_si128(x, byte), _mm_and_si128(_mm_srli_epi32(x, 16), byte)),
                                _mm_add_epi32(_mm_and_si128(z, byte), _mm_and_si128(_mm_srli_epi32(z, 16), byte)));
      // V sits in bytes 1 and 3 of the lane. The shift by 24 leaves only the top byte, so it needs
      // no mask.
      __m128i v = _mm_add_epi32(
          _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(x, 8), byte), _mm_srli_epi32(x, 24)),
          _mm_add_epi32(_mm_and_si128(_mm_srli_epi32(z, 8), byte), _mm_srli_epi32(z, 24)));
      // The lane now holds up to 0xFFFF, but SSE2 packs 32 to 16 bits only with signed saturation,
      // which would clamp at 0x7FFF. Subtracting 0x8000 avoids that, and adding it back after the
      // pack restores the value: 0xFFFF becomes 0x7FFF, then 0xFFFF again.
      __m128i uv = _mm_or_si128(_mm_srli_epi32(u, 2), _mm_slli_epi32(_mm_srli_epi32(v, 2), 8));
      return _mm_sub_epi32(uv, bias32);  // into signed range for the saturating pack
    };
    for (; p + 8 <= pairs; p += 8) {
      __m128i lo = lanes(r0 + 4 * p, r1 + 4 * p);
      __m128i hi = lanes(r0 + 4 * p + 16, r1 + 4 * p + 16);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * p), _mm_add_epi16(_mm_packs_epi32(lo, hi), bias16));
    }
#endif
    for (; p < pairs; ++p) {
      o[2 * p] = uint8_t((unsigned(r0[4 * p]) + r0[4 * p + 2] + r1[4 * p] + r1[4 * p + 2]) >> 2);
      o[2 * p + 1] = uint8_t((unsigned(r0[4 * p + 1]) + r0[4 * p + 3] + r1[4 * p + 1] + r1[4 * p + 3]) >> 2);
    }
  }
}

}  // namespace

// Copies `width` bytes of each `stride` long row, first the luma, then `height / 2` chroma rows.
// `src` must not point into `out`, which is cleared and may be reallocated before the copying.
bool pack_nv12(std::span<const uint8_t> src, uint32_t stride, uint32_t width, uint32_t height,
               std::vector<uint8_t>& out) {
  if (width < 1 || stride < width) return false;
  // The last row counts with its full stride too: 640x480 at stride 704 needs 704 * 720 = 506880
  // bytes for 460800 bytes of output.
  uint64_t need = uint64_t(stride) * (uint64_t(height) + height / 2);
  if (src.size() < need) return false;
  out.clear();
  out.reserve(size_t(uint64_t(width) * height * 3 / 2));
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* row = src.data() + uint64_t(y) * stride;
    out.insert(out.end(), row, row + width);
  }
  const uint8_t* chroma = src.data() + uint64_t(stride) * height;
  for (uint32_t y = 0; y < height / 2; ++y) {
    const uint8_t* row = chroma + uint64_t(y) * stride;
    out.insert(out.end(), row, row + width);
  }
  return true;
}

// All checks come before `out` is touched, so a refusal leaves the old picture. `src` must not be
// `out`'s own memory, as resizing may move it and the planes are written while the source is read.
bool scale_nv12_crop(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, const Nv12Crop& c,
                     uint32_t dst_width, uint32_t dst_height, std::vector<uint8_t>& out, bool allow_fast) {
  if (dst_width < 2 || dst_height < 2 || src_width < 2 || src_height < 2) return false;
  uint64_t luma = uint64_t(src_width) * src_height;
  if (src.size() < luma * 3 / 2) return false;
  // Summed in 64 bits, so a huge offset cannot wrap around and pass as inside.
  if (c.cw < 1 || c.ch < 1 || uint64_t(c.x0) + c.cw > src_width || uint64_t(c.y0) + c.ch > src_height) return false;
  if (uint64_t(c.cx0) + c.cpw > src_width / 2 || uint64_t(c.cy0) + c.cph > src_height / 2) return false;
  uint64_t dluma = uint64_t(dst_width) * dst_height;
  // Even sizes: every byte is written below, so the old content need not be cleared.
  if ((dst_width | dst_height) & 1)
    out.assign(size_t(dluma * 3 / 2), 0);
  else
    out.resize(size_t(dluma * 3 / 2));
  const uint8_t* s = src.data();
  const uint8_t* sc = s + luma;
  uint8_t* d = out.data();
  uint8_t* dc = d + dluma;
  // Packed NV12 chroma rows are as long as the picture is wide, also for odd widths.
  size_t cpitch = src_width;
  if (allow_fast && c.cw == 2 * dst_width && c.ch == 2 * dst_height) {
    halve_plane(s + size_t(c.y0) * src_width + c.x0, src_width, dst_width, dst_height, d, dst_width);
    // Chroma offsets count pairs, hence the factor 2 to get bytes.
    halve_pairs(sc + size_t(c.cy0) * cpitch + size_t(c.cx0) * 2, cpitch, dst_width / 2, dst_height / 2, dc,
                dst_width);
    return true;
  }
  auto xs = blocks(c.x0, c.cw, dst_width, c.x0 + c.cw);
  auto ys = blocks(c.y0, c.ch, dst_height, c.y0 + c.ch);
  average_plane(s, src_width, 1, xs, ys, d, dst_width);
  // Target chroma is `dst_width / 2` pairs wide and `dst_height / 2` rows high, averaged as two
  // interleaved channels so that U and V do not mix.
  auto pxs = blocks(c.cx0, c.cpw, dst_width / 2, c.cx0 + c.cpw);
  auto pys = blocks(c.cy0, c.cph, dst_height / 2, c.cy0 + c.cph);
  average_plane(sc, cpitch, 2, pxs, pys, dc, dst_width);
  return true;
}

bool scale_nv12(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                std::vector<uint8_t>& out) {
  if (sw < 2 || sh < 2 || dw < 2 || dh < 2) return false;
  if (src.size() < uint64_t(sw) * sh * 3 / 2) return false;
  uint64_t cw, ch;
  // Compares the aspects by cross multiplication, without rounding. A source wider than the target
  // loses columns: 1920x1080 to 640x480 keeps 1080 * 640 / 480 = 1440 columns. Otherwise rows go:
  // 640x480 to 1280x720 keeps 640 * 720 / 1280 = 360 rows.
  if (uint64_t(sw) * dh > uint64_t(dw) * sh) {
    cw = uint64_t(sh) * dw / dh;
    ch = sh;
  } else {
    cw = sw;
    ch = uint64_t(sw) * dh / dw;
  }
  cw = std::min<uint64_t>(sw, std::max<uint64_t>(cw, 2));
  ch = std::min<uint64_t>(sh, std::max<uint64_t>(ch, 2));
  Nv12Crop c;
  c.cw = uint32_t(cw & ~1ull);
  c.ch = uint32_t(ch & ~1ull);
  // The luma offset is even so the crop starts on a chroma pair, and the chroma offset below is
  // exactly half of it. With 6 spare columns, 3 is rounded to 2 here and 6 / 4 gives pair 1.
  c.x0 = ((sw - c.cw) / 2) & ~1u;
  c.y0 = ((sh - c.ch) / 2) & ~1u;
  c.cx0 = (sw - c.cw) / 4;
  c.cy0 = (sh - c.ch) / 4;
  c.cpw = uint32_t(cw / 2);
  c.cph = uint32_t(ch / 2);
  return scale_nv12_crop(src, sw, sh, c, dw, dh, out);
}

bool convert_rgb_frame(std::span<const uint8_t> rgb, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                       std::vector<uint8_t>& out) {
  if (dw < 2 || dh < 2) return false;
  if (rgb.size() < uint64_t(sw) * sh * 3 || sw == 0 || sh == 0) return false;
  uint64_t cw, ch;
  // The same aspect rule as in `scale_nv12`, but without rounding to even: every RGB pixel has its
  // own colour, and chroma is only halved after scaling.
  if (uint64_t(sh) * dw < uint64_t(sw) * dh) {
    ch = sh;
    cw = std::min<uint64_t>(sw, std::max<uint64_t>(uint64_t(sh) * dw / dh, 2));
  } else {
    cw = sw;
    ch = std::min<uint64_t>(sh, std::max<uint64_t>(uint64_t(sw) * dh / dw, 2));
  }
  uint32_t x0 = uint32_t((sw - cw) / 2), y0 = uint32_t((sh - ch) / 2);
  std::vector<uint8_t> work(size_t(uint64_t(dw) * dh * 3), 0);
  auto xs = blocks(x0, uint32_t(cw), dw, sw);
  auto ys = blocks(y0, uint32_t(ch), dh, sh);
  size_t pitch = size_t(sw) * 3;
  // The crop already has the target size, so rows are copied; each block would be a single pixel
  // anyway.
  if (cw == dw && ch == dh) {
    for (uint32_t y = 0; y < dh; ++y)
      std::memcpy(work.data() + size_t(y) * dw * 3, rgb.data() + size_t(y0 + y) * pitch + size_t(x0) * 3,
                  size_t(dw) * 3);
  } else {
    average_plane(rgb.data(), pitch, 3, xs, ys, work.data(), size_t(dw) * 3);
  }
  h264::rgb_to_nv12(work, dw, dh, out);
  return true;
}

}  // namespace meetcam
