#include "media/codec/colour_convert.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <thread>

#include <immintrin.h>

#include "media/codec/band_pool.hpp"
#include "media/codec/picture_limits.hpp"

namespace h264 {
namespace {

// Four bytes R, G, B, A written as one little-endian word into a byte buffer.
static_assert(std::endian::native == std::endian::little);
typedef uint32_t __attribute__((may_alias, aligned(1))) Pixel32;

// The row kernels are plain loops the compiler vectorises; each is built for
// AVX-512, AVX2 and the baseline, and the loader picks what the processor runs.
#define OD_ROW_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

// Splits packed RGB into three planes, so the arithmetic below reads contiguous bytes.
OD_ROW_KERNEL void split_row(const uint8_t* __restrict rgb, uint8_t* __restrict r, uint8_t* __restrict g,
                             uint8_t* __restrict b, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    r[x] = rgb[3 * x];
    g[x] = rgb[3 * x + 1];
    b[x] = rgb[3 * x + 2];
  }
}

// Luma of one row; 16-bit lanes are enough (the sum stays below 56,229).
OD_ROW_KERNEL void luma_row(const uint8_t* __restrict r, const uint8_t* __restrict g, const uint8_t* __restrict b,
                            uint8_t* __restrict y, size_t width) {
  for (size_t x = 0; x < width; ++x) {
    const uint16_t s = static_cast<uint16_t>(66 * r[x] + (g[x] + (g[x] << 7)) + 25 * b[x] + 128);
    y[x] = static_cast<uint8_t>((s >> 8) + 16);
  }
}

// Chroma of one pair of rows: floor(width/2) pairs U, V of the truncated 2x2 means.
// Every intermediate fits a signed 16-bit lane (|sum| <= 28,688).
OD_ROW_KERNEL void chroma_row(const uint8_t* __restrict ra, const uint8_t* __restrict ga,
                              const uint8_t* __restrict ba, const uint8_t* __restrict rb,
                              const uint8_t* __restrict gb, const uint8_t* __restrict bb, uint8_t* __restrict uv,
                              size_t pairs) {
  for (size_t k = 0; k < pairs; ++k) {
    const int16_t r = static_cast<int16_t>((ra[2 * k] + ra[2 * k + 1] + rb[2 * k] + rb[2 * k + 1]) >> 2);
    const int16_t g = static_cast<int16_t>((ga[2 * k] + ga[2 * k + 1] + gb[2 * k] + gb[2 * k + 1]) >> 2);
    const int16_t b = static_cast<int16_t>((ba[2 * k] + ba[2 * k + 1] + bb[2 * k] + bb[2 * k + 1]) >> 2);
    const int16_t u = static_cast<int16_t>(-38 * r - 74 * g + 112 * b + 128);
    const int16_t v = static_cast<int16_t>(112 * r - 94 * g - 18 * b + 128);
    uv[2 * k] = static_cast<uint8_t>((u >> 8) + 128);
    uv[2 * k + 1] = static_cast<uint8_t>((v >> 8) + 128);
  }
}

// The word kernels below read a 4-byte pixel as one little-endian word: bytes 0 and 2
// (blue and red in either order) masked into two 16-bit halves, byte 1 (green) apart.
typedef uint32_t __attribute__((may_alias, aligned(1))) Word32;
typedef uint64_t __attribute__((may_alias, aligned(1))) Word64;
constexpr uint32_t kOuter = 0x00FF00FFu;
constexpr uint64_t kOuter2 = 0x00FF00FF00FF00FFull;
// One multiplication leaves 25 B + 66 R in the upper half (the lower half, 66 B or 25 R,
// never carries into it): the factor for blue in byte 0 and the one for red in byte 0.
constexpr uint32_t kLumaBgra = 0x00190042u, kLumaRgba = 0x00420019u;

inline uint8_t luma_of(uint32_t outer, uint32_t g, uint32_t factor) {
  const uint32_t rb = (outer * factor) >> 16;
  return static_cast<uint8_t>(((rb + (g << 7) + g + 128) >> 8) + 16);
}

OD_ROW_KERNEL void luma_words(const Word32* __restrict px, uint8_t* __restrict y, size_t width, uint32_t factor) {
  for (size_t x = 0; x < width; ++x) y[x] = luma_of(px[x] & kOuter, (px[x] >> 8) & 0xFF, factor);
}

// Chroma of two rows of words: the four values of a 2x2 block summed stay inside their
// 16-bit halves (at most 1020); `rs` and `bs` pick red and blue out of the lower sum.
OD_ROW_KERNEL void chroma_words(const Word32* __restrict a, const Word32* __restrict b, uint8_t* __restrict uv,
                                size_t pairs, int rs, int bs) {
  for (size_t k = 0; k < pairs; ++k) {
    const uint32_t w0 = a[2 * k], w1 = a[2 * k + 1], w2 = b[2 * k], w3 = b[2 * k + 1];
    const uint32_t lo = (w0 & kOuter) + (w1 & kOuter) + (w2 & kOuter) + (w3 & kOuter);
    const uint32_t hi = ((w0 >> 8) & kOuter) + ((w1 >> 8) & kOuter) + ((w2 >> 8) & kOuter) + ((w3 >> 8) & kOuter);
    const int32_t r = int32_t((lo >> rs) & 0xFF), g = int32_t((hi >> 2) & 0xFF), bl = int32_t((lo >> bs) & 0xFF);
    uv[2 * k] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
    uv[2 * k + 1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
  }
}

#define OD_AVX2 __attribute__((target("avx2")))

OD_AVX2 inline __m256i load8(const Word32* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Luma of 32 pixels: 25 B + 129 G + 66 R + 128 as 16-bit pairs, green split between two
// multiply-adds so that no pair passes 32,767 (B, G, R: 25 B + 64 G and 66 R, then 65 G;
// R, G, B: 66 R + 62 G and 25 B, then 67 G), summed as unsigned 16 bits (at most 56,228).
OD_AVX2 inline void luma32(const __m256i p[4], __m256i c1, __m256i c2, uint8_t* y) {
  const __m256i k128 = _mm256_set1_epi16(128), k16 = _mm256_set1_epi16(16);
  __m256i s[4];
  for (int i = 0; i < 4; ++i) s[i] = _mm256_add_epi16(_mm256_maddubs_epi16(p[i], c1), _mm256_maddubs_epi16(p[i], c2));
  __m256i h0 = _mm256_hadd_epi16(s[0], s[1]), h1 = _mm256_hadd_epi16(s[2], s[3]);
  h0 = _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(h0, k128), 8), k16);
  h1 = _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(h1, k128), 8), k16);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);  // the lanes' pixel groups back in order
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), _mm256_permutevar8x32_epi32(_mm256_packus_epi16(h0, h1), order));
}

// The 2x2 sums of eight pixel pairs of two rows (p0, p1 above q0, q1): bytes 0 and 2 as the
// 16-bit halves of `outer` (at most 1020 each, no carry), green in `green`.
OD_AVX2 inline void sums2x2(__m256i p0, __m256i p1, __m256i q0, __m256i q1, __m256i& outer, __m256i& green) {
  const __m256i m = _mm256_set1_epi32(0x00FF00FF), byte = _mm256_set1_epi32(0xFF);
  const __m256i o0 = _mm256_add_epi32(_mm256_and_si256(p0, m), _mm256_and_si256(q0, m));
  const __m256i o1 = _mm256_add_epi32(_mm256_and_si256(p1, m), _mm256_and_si256(q1, m));
  const __m256i g0 = _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(p0, 8), byte),
                                      _mm256_and_si256(_mm256_srli_epi32(q0, 8), byte));
  const __m256i g1 = _mm256_add_epi32(_mm256_and_si256(_mm256_srli_epi32(p1, 8), byte),
                                      _mm256_and_si256(_mm256_srli_epi32(q1, 8), byte));
  outer = _mm256_hadd_epi32(o0, o1);
  green = _mm256_hadd_epi32(g0, g1);
}

// ((c_lo lo + c_g g + c_hi hi + 128) >> 8) + 128 in 16-bit lanes: the true sum stays within
// [-28,432, 28,688], so the lanes' wrapping on the way does not change it.
OD_AVX2 inline __m256i chroma16(__m256i lo, __m256i g, __m256i hi, int16_t c_lo, int16_t c_g, int16_t c_hi) {
  const __m256i k128 = _mm256_set1_epi16(128);
  const __m256i s = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(lo, _mm256_set1_epi16(c_lo)), _mm256_mullo_epi16(g, _mm256_set1_epi16(c_g))),
      _mm256_add_epi16(_mm256_mullo_epi16(hi, _mm256_set1_epi16(c_hi)), k128));
  return _mm256_add_epi16(_mm256_srai_epi16(s, 8), k128);
}

// Two rows in 32-pixel chunks, byte for byte what luma_words and chroma_words make of
// them; returns the pixels done (a multiple of 32, the rest is left to those two).
OD_AVX2 size_t pixel_rows_avx2(const Word32* a, const Word32* b, uint8_t* ya, uint8_t* yb, uint8_t* uv, size_t width,
                               bool bgra) {
  const __m256i c1 = _mm256_set1_epi32(bgra ? 0x00424019 : 0x00193E42);
  const __m256i c2 = _mm256_set1_epi32(bgra ? 0x00004100 : 0x00004300);
  const __m256i byte = _mm256_set1_epi32(0xFF), order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // The factors of the outer sums' lower half (blue for B, G, R, x) and upper half.
  const int16_t lo_u = bgra ? 112 : -38, hi_u = bgra ? -38 : 112, lo_v = bgra ? -18 : 112, hi_v = bgra ? 112 : -18;
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i pa[4] = {load8(a + x), load8(a + x + 8), load8(a + x + 16), load8(a + x + 24)};
    const __m256i pb[4] = {load8(b + x), load8(b + x + 8), load8(b + x + 16), load8(b + x + 24)};
    luma32(pa, c1, c2, ya + x);
    luma32(pb, c1, c2, yb + x);
    __m256i o0, g0, o1, g1;
    sums2x2(pa[0], pa[1], pb[0], pb[1], o0, g0);
    sums2x2(pa[2], pa[3], pb[2], pb[3], o1, g1);
    // The truncated means, 16 pairs in 16-bit lanes.
    const __m256i lo = _mm256_packus_epi32(_mm256_and_si256(_mm256_srli_epi32(o0, 2), byte),
                                           _mm256_and_si256(_mm256_srli_epi32(o1, 2), byte));
    const __m256i hi = _mm256_packus_epi32(_mm256_srli_epi32(o0, 18), _mm256_srli_epi32(o1, 18));
    const __m256i gr = _mm256_packus_epi32(_mm256_srli_epi32(g0, 2), _mm256_srli_epi32(g1, 2));
    const __m256i u = chroma16(lo, gr, hi, lo_u, -74, hi_u), v = chroma16(lo, gr, hi, lo_v, -94, hi_v);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm256_permutevar8x32_epi32(_mm256_or_si256(u, _mm256_slli_epi16(v, 8)), order));
  }
  return x;
}

// The truncated mean of each 2x2 block of two rows (two pixels of each row read as one
// 64-bit word), kept as a word in the rows' byte order, and its luma.
OD_ROW_KERNEL void half_words_luma(const Word64* __restrict r0, const Word64* __restrict r1, Word32* __restrict out,
                                   uint8_t* __restrict y, size_t width, uint32_t factor) {
  for (size_t i = 0; i < width; ++i) {
    const uint64_t a = r0[i], b = r1[i];
    uint64_t lo = (a & kOuter2) + (b & kOuter2), hi = ((a >> 8) & kOuter2) + ((b >> 8) & kOuter2);
    lo += lo >> 32;
    hi += hi >> 32;
    const uint32_t outer = uint32_t(lo >> 2) & kOuter, inner = uint32_t(hi >> 2) & kOuter;
    out[i] = outer | inner << 8;
    y[i] = luma_of(outer, inner & 0xFF, factor);
  }
}

// Vertical 3:1 chroma interpolation of one row, split into U and V (values are
// 4 x chroma, at most 1020).
OD_ROW_KERNEL void chroma_vertical(const uint8_t* __restrict nr, const uint8_t* __restrict fr,
                                   int16_t* __restrict tu, int16_t* __restrict tv, size_t pairs) {
  for (size_t k = 0; k < pairs; ++k) {
    tu[k] = static_cast<int16_t>(3 * nr[2 * k] + fr[2 * k]);
    tv[k] = static_cast<int16_t>(3 * nr[2 * k + 1] + fr[2 * k + 1]);
  }
}

// The three sums of the matrix need 18 bits; taking out the multiples of 256
// (298 = 256 + 42, 409 = 256 + 153, -208 = -256 + 48, 516 = 2 x 256 + 4,
// -70688 = -276 x 256 - 32) leaves remainders that fit 16-bit lanes, and
// (256 a + r) >> 8 == a + (r >> 8) keeps the result exact.
inline Pixel32 rgba_pixel(int16_t yy, int16_t uu, int16_t vv) {
  const int16_t y42 = static_cast<int16_t>(42 * yy);
  const int16_t rr = static_cast<int16_t>(y42 + 153 * vv - 4640);
  const int16_t gr = static_cast<int16_t>(y42 - 100 * uu + 48 * vv + 8160);
  const int16_t br = static_cast<int16_t>(y42 + 4 * uu - 32);
  const int16_t r = static_cast<int16_t>(yy + vv + (rr >> 8));
  const int16_t g = static_cast<int16_t>(yy - vv + (gr >> 8));
  const int16_t b = static_cast<int16_t>(yy + 2 * uu - 276 + (br >> 8));
  return uint32_t(std::clamp<int16_t>(r, 0, 255)) | uint32_t(std::clamp<int16_t>(g, 0, 255)) << 8 |
         uint32_t(std::clamp<int16_t>(b, 0, 255)) << 16 | 0xff000000u;
}

// Two pixels per chroma pair: the even one takes the pair, the odd one the mean
// with the next pair (tu/tv hold one repeated pair past the end: (2a + 1) >> 1 == a).
OD_ROW_KERNEL void rgba_pairs(const uint8_t* __restrict luma, const int16_t* __restrict tu,
                              const int16_t* __restrict tv, Pixel32* __restrict dst, size_t pairs) {
  for (size_t k = 0; k < pairs; ++k) {
    const int16_t ue = static_cast<int16_t>((tu[k] + 2) >> 2);
    const int16_t ve = static_cast<int16_t>(((tv[k] + 2) >> 2) - 128);
    const int16_t uo = static_cast<int16_t>((((tu[k] + tu[k + 1] + 1) >> 1) + 2) >> 2);
    const int16_t vo = static_cast<int16_t>(((((tv[k] + tv[k + 1] + 1) >> 1) + 2) >> 2) - 128);
    dst[2 * k] = rgba_pixel(luma[2 * k], ue, ve);
    dst[2 * k + 1] = rgba_pixel(luma[2 * k + 1], uo, vo);
  }
}

bool mul_ok(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

size_t nv12_size(uint32_t width, uint32_t height) {
  const size_t px = size_t{width} * height;
  return px + px / 2;
}

void rgb_to_nv12(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const size_t px = size_t{width} * height;
  const bool complete = width != 0 && height != 0 && rgb.size() >= px * 3;
  if (!complete && !picture::size_allowed(width, height)) {
    out.clear();
    return;
  }
  if (!complete) {
    out.assign(nv12_size(width, height), 128);
    return;
  }
  // Every byte is written below; only those no pixel pair reaches are set to 128.
  out.resize(nv12_size(width, height));
  if (width & 1)
    for (uint32_t r = 0; r < height / 2; ++r) out[px + size_t{r} * width + width - 1] = 128;
  std::fill(out.begin() + px + size_t{height / 2} * width, out.end(), 128);
  std::vector<uint8_t> planes(size_t{width} * 6);
  uint8_t* pa[3] = {planes.data(), planes.data() + width, planes.data() + 2 * size_t{width}};
  uint8_t* pb[3] = {pa[2] + width, pa[2] + 2 * size_t{width}, pa[2] + 3 * size_t{width}};
  const size_t row_bytes = size_t{width} * 3;
  uint8_t* uv = out.data() + px;
  for (uint32_t row = 0; row < height; ++row) {
    uint8_t** p = (row & 1) ? pb : pa;
    split_row(rgb.data() + row * row_bytes, p[0], p[1], p[2], width);
    luma_row(p[0], p[1], p[2], out.data() + size_t{row} * width, width);
    if (row & 1) chroma_row(pa[0], pa[1], pa[2], pb[0], pb[1], pb[2], uv + size_t{row / 2} * width, width / 2);
  }
}

void half_pixels_to_nv12_rows(const uint8_t* top, size_t stride, bool bgra, uint32_t width, uint8_t* y_a,
                              uint8_t* y_b, uint8_t* uv) {
  // Two rows of means per call: a few kilobytes, kept per thread.
  thread_local std::vector<uint32_t> means;
  means.resize(size_t{width} * 2);
  auto* ma = reinterpret_cast<Word32*>(means.data());
  auto* mb = ma + width;
  const uint32_t factor = bgra ? kLumaBgra : kLumaRgba;
  auto row = [&](size_t i) { return reinterpret_cast<const Word64*>(top + i * stride); };
  half_words_luma(row(0), row(1), ma, y_a, width, factor);
  half_words_luma(row(2), row(3), mb, y_b, width, factor);
  chroma_words(ma, mb, uv, width / 2, bgra ? 18 : 2, bgra ? 2 : 18);
}

bool pixels_to_nv12_rows(std::span<const uint8_t> pixels, bool bgra, uint32_t width, uint32_t height,
                         uint32_t first_row, uint32_t end_row, std::span<uint8_t> nv12) {
  return pixels_to_nv12_rect(pixels, bgra, width, height, 0, first_row, width, end_row, nv12);
}

bool pixels_to_nv12_rect(std::span<const uint8_t> pixels, bool bgra, uint32_t width, uint32_t height, uint32_t left,
                         uint32_t first_row, uint32_t right, uint32_t end_row, std::span<uint8_t> nv12) {
  const size_t px = size_t{width} * height;
  if (width == 0 || height == 0 || (width & 1) || (height & 1)) return false;
  if (pixels.size() < px * 4 || nv12.size() < nv12_size(width, height)) return false;
  first_row &= ~1u;
  end_row = std::min(height, end_row + (end_row & 1));
  left &= ~1u;
  right = std::min(width, right + (right & 1));
  if (first_row >= end_row || left >= right) return true;
  const uint32_t span = right - left;
  const uint32_t factor = bgra ? kLumaBgra : kLumaRgba;
  const size_t row_bytes = size_t{width} * 4;
  uint8_t* uv = nv12.data() + px + left;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  for (uint32_t row = first_row; row < end_row; row += 2) {
    const auto* a = reinterpret_cast<const Word32*>(pixels.data() + row * row_bytes + size_t{left} * 4);
    const auto* b = reinterpret_cast<const Word32*>(pixels.data() + (row + 1) * row_bytes + size_t{left} * 4);
    uint8_t* ya = nv12.data() + size_t{row} * width + left;
    uint8_t* yb = ya + width;
    uint8_t* c = uv + size_t{row / 2} * width;
    const size_t done = avx2 ? pixel_rows_avx2(a, b, ya, yb, c, span, bgra) : 0;
    luma_words(a + done, ya + done, span - done, factor);
    luma_words(b + done, yb + done, span - done, factor);
    chroma_words(a + done, b + done, c + done, (span - done) / 2, bgra ? 18 : 2, bgra ? 2 : 18);
  }
  return true;
}

void nv12_rows_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                       size_t chroma_offset, uint32_t first_row, std::span<uint8_t> out_rows) {
  if (width == 0 || height == 0 || stride < width) return;
  const size_t row_out = size_t{width} * 4;
  const uint32_t cw = (width + 1) / 2;
  const uint32_t ch = (height + 1) / 2;
  // Chroma actually present: a row holds at most stride/2 whole pairs (an odd
  // stride equal to the width has one pair fewer than the picture needs), and an
  // odd-height picture may come without its last chroma row. What is missing
  // repeats the nearest present chroma; with none at all the picture is grey.
  const uint32_t pairs = static_cast<uint32_t>(std::min<size_t>(cw, stride / 2));
  uint32_t crows = 0;
  if (chroma_offset < nv12.size()) crows = static_cast<uint32_t>(std::min<size_t>(ch, (nv12.size() - chroma_offset) / stride));
  if (crows > 0 && crows < ch && (nv12.size() - chroma_offset) % stride >= size_t{2} * pairs && pairs > 0)
    ++crows;  // the last chroma row may lack only its padding
  const bool grey = pairs == 0 || crows == 0;
  const uint32_t last = grey ? 0 : crows - 1;

  // Scratch: the interpolated U and V of each pair, one repeated pair past the end.
  std::vector<int16_t> tu(size_t{cw} + 1), tv(size_t{cw} + 1);
  const size_t nrows = out_rows.size() / row_out;
  for (size_t i = 0; i < nrows; ++i) {
    const size_t y = first_row + i;
    if (y >= height) break;
    if (y * stride + width > nv12.size()) break;
    if (grey) {
      std::fill(tu.begin(), tu.end(), int16_t{4 * 128});
      std::fill(tv.begin(), tv.end(), int16_t{4 * 128});
    } else {
      const uint32_t near = std::min<uint32_t>(static_cast<uint32_t>(y >> 1), last);
      const uint32_t far = (y & 1) ? std::min(near + 1, last) : (near == 0 ? 0 : near - 1);
      chroma_vertical(nv12.data() + chroma_offset + size_t{near} * stride,
                      nv12.data() + chroma_offset + size_t{far} * stride, tu.data(), tv.data(), pairs);
      std::fill(tu.begin() + pairs, tu.end(), tu[pairs - 1]);
      std::fill(tv.begin() + pairs, tv.end(), tv[pairs - 1]);
    }
    auto* dst = reinterpret_cast<Pixel32*>(out_rows.data() + i * row_out);
    const uint8_t* luma = nv12.data() + y * stride;
    rgba_pairs(luma, tu.data(), tv.data(), dst, width / 2);
    if (width & 1) {  // the last pixel of an odd width is even: its pair alone
      const size_t k = width / 2;
      dst[width - 1] = rgba_pixel(luma[width - 1], static_cast<int16_t>((tu[k] + 2) >> 2),
                                  static_cast<int16_t>(((tv[k] + 2) >> 2) - 128));
    }
  }
}

unsigned convert_threads(uint32_t width, uint32_t height, unsigned cpus) {
  if (uint64_t{width} * height < 230400) return 1;
  unsigned n = cpus == 0 ? 1 : cpus;
  n = std::min(n, 8u);
  n = std::min<unsigned>(n, (height + 15) / 16);
  return n < 2 ? 1 : n;
}

bool nv12_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                  uint32_t plane_rows, std::vector<uint8_t>& out) {
  if (stride < width) return false;
  size_t chroma_offset = 0, chroma_bytes = 0;
  if (!mul_ok(std::max(plane_rows, height), stride, chroma_offset)) return false;
  // An odd height may come without its last chroma row (our own encoder side
  // writes floor(height/2) rows); the band worker then repeats the last one.
  if (!mul_ok(height / 2, stride, chroma_bytes)) return false;
  if (chroma_offset + chroma_bytes < chroma_offset || nv12.size() < chroma_offset + chroma_bytes) return false;
  if (width == 0 || height == 0) {
    out.clear();
    return true;
  }
  const size_t total = size_t{width} * height * 4;
  if (out.size() != total) out.assign(total, 0);

  const unsigned threads = convert_threads(width, height, std::thread::hardware_concurrency());
  if (threads < 2) {
    nv12_rows_to_rgba(nv12, width, height, stride, chroma_offset, 0, out);
    return true;
  }
  const uint32_t band = (height + threads - 1) / threads;
  const size_t chunk = size_t{band} * width * 4;
  const unsigned bands = static_cast<unsigned>((total + chunk - 1) / chunk);
  bandpool::run(bands, threads - 1, [&](unsigned i) {
    const std::span<uint8_t> part(out.data() + size_t{i} * chunk, std::min(chunk, total - size_t{i} * chunk));
    nv12_rows_to_rgba(nv12, width, height, stride, chroma_offset, i * band, part);
  });
  return true;
}

}  // namespace h264
