// Our own H.264 P pictures for a screen of which only a few macroblocks changed: the
// unchanged ones as skip runs, the changed ones predicted from the same place of the
// reference (no motion) plus their residual (CAVLC, 4x4 transform), no deblocking.
// They are non-reference pictures, so the decoder's reference stays the encoder's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/codec/h264_bits.hpp"
#include "media/codec/h264_stream.hpp"

namespace h264 {

struct SparsePicture {
  std::span<const uint8_t> nv12;  // the picture to show, width x height
  uint32_t width = 0, height = 0;
  // The decoder's reference picture, NV12 padded to whole macroblocks.
  const uint8_t* ref_y = nullptr;
  ptrdiff_t ref_y_stride = 0;
  const uint8_t* ref_uv = nullptr;
  ptrdiff_t ref_uv_stride = 0;
  std::span<const uint8_t> changed;  // per macroblock, row by row: non-zero to code it
  uint32_t qp = 26;
};

class SparseWriter {
 public:
  // Appends the picture as one slice (Annex B) to `out`; false when it cannot be written
  // (a level beyond what CAVLC can carry, sizes that do not match): `out` is then as before.
  bool write(const SliceParams& sp, uint32_t frame_num, uint32_t poc_lsb, const SparsePicture& pic,
             std::vector<uint8_t>& out);

 private:
  bool write_macroblock(uint32_t mbx, uint32_t mby, const SparsePicture& pic, const SliceParams& sp, uint32_t& skip);

  BitWriter w_;
  std::vector<uint8_t> nnz_y_, nnz_c_[2];  // coefficients of each 4x4 block, for the code table choice
  uint32_t mbw_ = 0, mbh_ = 0;
};

}  // namespace h264
