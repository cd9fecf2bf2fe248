#include "media/codec/h264_sparse_kernels.hpp"

#include <immintrin.h>

#include <bit>

namespace h264::sparse {

namespace {

// The core 4x4 transform of a residual block (rows of `stride`), raster order
// out.
void forward4x4(const int16_t* r, ptrdiff_t stride, int32_t out[16]) {
  int32_t t[16];
  for (int i = 0; i < 4; ++i) {
    const int16_t* p = r + i * stride;
    const int32_t s0 = p[0] + p[3], s3 = p[0] - p[3], s1 = p[1] + p[2], s2 = p[1] - p[2];
    t[i * 4 + 0] = s0 + s1;
    t[i * 4 + 1] = 2 * s3 + s2;
    t[i * 4 + 2] = s0 - s1;
    t[i * 4 + 3] = s3 - 2 * s2;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t a = t[j], b = t[4 + j], c = t[8 + j], d = t[12 + j];
    const int32_t s0 = a + d, s3 = a - d, s1 = b + c, s2 = b - c;
    out[j] = s0 + s1;
    out[4 + j] = 2 * s3 + s2;
    out[8 + j] = s0 - s1;
    out[12 + j] = s3 - 2 * s2;
  }
}

// Four rows of four 4x4 blocks of 16-bit values (lane 0: blocks 0 and 1, lane
// 1: 2 and 3) transposed block by block, in the same layout.
__attribute__((target("avx2"))) inline void transpose4(__m256i& a0, __m256i& a1, __m256i& a2, __m256i& a3) {
  const __m256i a = _mm256_unpacklo_epi16(a0, a1), b = _mm256_unpacklo_epi16(a2, a3);
  const __m256i c = _mm256_unpackhi_epi16(a0, a1), d = _mm256_unpackhi_epi16(a2, a3);
  const __m256i e = _mm256_unpacklo_epi32(a, b), f = _mm256_unpackhi_epi32(a, b);
  const __m256i g = _mm256_unpacklo_epi32(c, d), h = _mm256_unpackhi_epi32(c, d);
  a0 = _mm256_unpacklo_epi64(e, g);
  a1 = _mm256_unpackhi_epi64(e, g);
  a2 = _mm256_unpacklo_epi64(f, h);
  a3 = _mm256_unpackhi_epi64(f, h);
}

// The transform's butterfly on four vectors (x0..x3 the inputs at positions
// 0..3).
__attribute__((target("avx2"))) inline void butterfly(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
  const __m256i s0 = _mm256_add_epi16(x0, x3), s3 = _mm256_sub_epi16(x0, x3);
  const __m256i s1 = _mm256_add_epi16(x1, x2), s2 = _mm256_sub_epi16(x1, x2);
  x0 = _mm256_add_epi16(s0, s1);
  x1 = _mm256_add_epi16(_mm256_add_epi16(s3, s3), s2);
  x2 = _mm256_sub_epi16(s0, s1);
  x3 = _mm256_sub_epi16(s3, _mm256_add_epi16(s2, s2));
}

// A block of 16 coefficients (raster) quantised as the plain loop does; the
// levels fit 16 bits (|coefficient| <= 9180, times at most 13107, shifted by at
// least 15).
__attribute__((target("avx2"))) inline __m256i quantise(__m256i w, const BlockQuant& q) {
  const __m256i a = _mm256_abs_epi16(w);
  const __m256i mf = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.mf));
  const __m256i lo = _mm256_mullo_epi16(a, mf), hi = _mm256_mulhi_epu16(a, mf);
  const __m256i bias = _mm256_set1_epi32(q.bias);
  const __m128i shift = _mm_cvtsi32_si128(q.shift);
  const __m256i p0 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpacklo_epi16(lo, hi), bias), shift);
  const __m256i p1 = _mm256_srl_epi32(_mm256_add_epi32(_mm256_unpackhi_epi16(lo, hi), bias), shift);
  return _mm256_sign_epi16(_mm256_packs_epi32(p0, p1), w);
}

inline __m128i load4(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

inline void transpose4x32(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3) {
  const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
  const __m128i c = _mm_unpackhi_epi32(r0, r1), d = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(a, b);
  r1 = _mm_unpackhi_epi64(a, b);
  r2 = _mm_unpacklo_epi64(c, d);
  r3 = _mm_unpackhi_epi64(c, d);
}

// The decoder's butterfly (the odd inputs halved).
inline void inverse_butterfly(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i e0 = _mm_add_epi32(x0, x2), e1 = _mm_sub_epi32(x0, x2);
  const __m128i e2 = _mm_sub_epi32(_mm_srai_epi32(x1, 1), x3), e3 = _mm_add_epi32(x1, _mm_srai_epi32(x3, 1));
  x0 = _mm_add_epi32(e0, e3);
  x1 = _mm_add_epi32(e1, e2);
  x2 = _mm_sub_epi32(e1, e2);
  x3 = _mm_sub_epi32(e0, e3);
}

// (x + 32) >> 6 kept to its low 16 bits, sign-extended (what a cast to int16_t
// keeps).
inline __m128i round_low16(__m128i x) {
  const __m128i v = _mm_srai_epi32(_mm_add_epi32(x, _mm_set1_epi32(32)), 6);
  return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

// The residual of a block as two vectors of 16-bit values: rows 0 and 1, rows 2
// and 3.
inline void inverse_rows(const int32_t d[16], __m128i& r01, __m128i& r23) {
  __m128i x0 = load4(d), x1 = load4(d + 4), x2 = load4(d + 8), x3 = load4(d + 12);
  transpose4x32(x0, x1, x2, x3);  // columns: the row pass works across them
  inverse_butterfly(x0, x1, x2, x3);
  transpose4x32(x0, x1, x2, x3);  // rows again: the column pass
  inverse_butterfly(x0, x1, x2, x3);
  r01 = _mm_packs_epi32(round_low16(x0), round_low16(x1));
  r23 = _mm_packs_epi32(round_low16(x2), round_low16(x3));
}

}  // namespace

void forward_quantise_plain(const int16_t* r, ptrdiff_t stride, const BlockQuant* const q[4], FourBlocks& out) {
  for (int k = 0; k < 4; ++k) {
    int32_t coef[16];
    forward4x4(r + 4 * k, stride, coef);
    const BlockQuant& bq = *q[k];
    int n = 0;
    for (int i = 0; i < 16; ++i) {
      const int32_t w = coef[i], s = w >> 31;
      const int32_t a = (((w ^ s) - s) * bq.mf[i] + bq.bias) >> bq.shift;
      out.lv[k][i] = int16_t((a ^ s) - s);
      n += out.lv[k][i] != 0;
    }
    out.dc[k] = coef[0];
    out.nz[k] = n;
  }
}

__attribute__((target("avx2"))) void forward_quantise_avx2(const int16_t* r, ptrdiff_t stride,
                                                           const BlockQuant* const q[4], FourBlocks& out) {
  __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r));
  __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + stride));
  __m256i x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 2 * stride));
  __m256i x3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + 3 * stride));
  // The transform is exact in 16 bits (at most 6 x 6 x 255), so the order of
  // its passes does not matter: columns first, as the rows lie in the vectors.
  butterfly(x0, x1, x2, x3);
  transpose4(x0, x1, x2, x3);
  butterfly(x0, x1, x2, x3);
  transpose4(x0, x1, x2, x3);  // x_i: row i of each block
  // One vector per block, rows in raster order.
  const __m256i p = _mm256_unpacklo_epi64(x0, x1), s = _mm256_unpackhi_epi64(x0, x1);
  const __m256i u = _mm256_unpacklo_epi64(x2, x3), t = _mm256_unpackhi_epi64(x2, x3);
  const __m256i blocks[4] = {_mm256_permute2x128_si256(p, u, 0x20), _mm256_permute2x128_si256(s, t, 0x20),
                             _mm256_permute2x128_si256(p, u, 0x31), _mm256_permute2x128_si256(s, t, 0x31)};
  for (int k = 0; k < 4; ++k) {
    const __m256i lv = quantise(blocks[k], *q[k]);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.lv[k]), lv);
    out.dc[k] = int16_t(_mm256_extract_epi16(blocks[k], 0));
    const uint32_t zero = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(lv, _mm256_setzero_si256())));
    out.nz[k] = 16 - std::popcount(zero) / 2;
  }
}

void inverse_plain(const int32_t d[16], int16_t* out, ptrdiff_t stride, int step) {
  int32_t f[16];
  for (int i = 0; i < 4; ++i) {
    const int32_t* r = d + 4 * i;
    const int32_t e0 = r[0] + r[2], e1 = r[0] - r[2], e2 = (r[1] >> 1) - r[3], e3 = r[1] + (r[3] >> 1);
    f[4 * i + 0] = e0 + e3;
    f[4 * i + 1] = e1 + e2;
    f[4 * i + 2] = e1 - e2;
    f[4 * i + 3] = e0 - e3;
  }
  for (int j = 0; j < 4; ++j) {
    const int32_t g0 = f[j] + f[8 + j], g1 = f[j] - f[8 + j], g2 = (f[4 + j] >> 1) - f[12 + j],
                  g3 = f[4 + j] + (f[12 + j] >> 1);
    out[j * step] = int16_t((g0 + g3 + 32) >> 6);
    out[stride + j * step] = int16_t((g1 + g2 + 32) >> 6);
    out[2 * stride + j * step] = int16_t((g1 - g2 + 32) >> 6);
    out[3 * stride + j * step] = int16_t((g0 - g3 + 32) >> 6);
  }
}

void inverse_sse2(const int32_t d[16], int16_t* out, ptrdiff_t stride) {
  __m128i r01, r23;
  inverse_rows(d, r01, r23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), r01);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + stride), _mm_unpackhi_epi64(r01, r01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * stride), r23);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * stride), _mm_unpackhi_epi64(r23, r23));
}

void inverse_pair_sse2(const int32_t u[16], const int32_t v[16], int16_t* out, ptrdiff_t stride) {
  __m128i u01, u23, v01, v23;
  inverse_rows(u, u01, u23);
  inverse_rows(v, v01, v23);
  auto put = [&](int row, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + row * stride), x); };
  put(0, _mm_unpacklo_epi16(u01, v01));
  put(1, _mm_unpackhi_epi16(u01, v01));
  put(2, _mm_unpacklo_epi16(u23, v23));
  put(3, _mm_unpackhi_epi16(u23, v23));
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace h264::sparse
