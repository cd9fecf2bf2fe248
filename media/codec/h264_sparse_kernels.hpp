// The 4x4 block arithmetic of the sparse H.264 writer: the forward transform
// with quantisation, and the decoder's inverse transform. Each comes in a plain
// form and a vector form that gives the same values; the writer takes the
// vector form where the processor runs it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h264::sparse {

// One plane's quantiser: factors in raster order (at most 13107), the rounding
// and the shift.
struct BlockQuant {
  int16_t mf[16];
  int32_t bias = 0;
  int shift = 15;
};

// Four 4x4 blocks of residuals side by side (block k's rows at r + 4 * k, rows
// `stride` apart; each value a difference of two bytes, so within [-255, 255])
// transformed and block k quantised with *q[k]: its levels in raster order to
// lv[k], its coefficient 0 before quantisation to dc[k], its count of non-zero
// levels to nz[k].
struct FourBlocks {
  int16_t* lv[4];
  int32_t dc[4];
  int nz[4];
};
void forward_quantise_plain(const int16_t* r, ptrdiff_t stride, const BlockQuant* const q[4], FourBlocks& out);
void forward_quantise_avx2(const int16_t* r, ptrdiff_t stride, const BlockQuant* const q[4], FourBlocks& out);

// The decoder's inverse transform of scaled coefficients (raster order): rows
// first, then columns, each value rounded, shifted by 6 and kept to 16 bits;
// the residual goes to `out`, rows `stride` apart, every `step`-th value.
void inverse_plain(const int32_t d[16], int16_t* out, ptrdiff_t stride, int step);
// The same for step 1.
void inverse_sse2(const int32_t d[16], int16_t* out, ptrdiff_t stride);
// Two blocks interleaved value by value (u at even places, v at odd ones): what
// inverse_plain(u, out, stride, 2) and inverse_plain(v, out + 1, stride, 2)
// write.
void inverse_pair_sse2(const int32_t u[16], const int32_t v[16], int16_t* out, ptrdiff_t stride);

// The processor runs the AVX2 forms.
bool has_avx2();

}  // namespace h264::sparse
