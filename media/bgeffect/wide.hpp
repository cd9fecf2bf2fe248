// Helpers of the row-wise kernels of the compositing and the mask refinement.
#pragma once

#include <cstdint>

namespace bgeffect::compose {

// Whether the wide kernels run in their AVX2 forms: decided once per process
// from the processor's features. Both forms compute the same formulas lane by
// lane, so the results are the same.
inline bool use_avx2() {
  static const bool on = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return on;
}

// The two source rows a bilinear output row mixes, each already interpolated
// along x; output rows advance in order, so the two most recent are kept.
struct RowPair {
  int64_t idx[2] = {-1, -1};
  float* data[2] = {};
  template <class Fill>
  const float* get(uint32_t row, uint32_t keep, Fill fill) {
    for (int s = 0; s < 2; ++s)
      if (idx[s] == row) return data[s];
    int s = idx[0] == keep ? 1 : 0;
    idx[s] = row;
    fill(row, data[s]);
    return data[s];
  }
};

}  // namespace bgeffect::compose
