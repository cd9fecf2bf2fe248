// Our own H.264 P pictures for a screen of which only a few macroblocks changed: the
// unchanged ones as skip runs, the changed ones predicted from the same place of the
// picture before (no motion) plus their residual (CAVLC, 4x4 transform), no deblocking.
// And for a scrolled page: one vertical motion for what moved, none for what stayed,
// residual only where neither is the new picture.
// They are reference pictures: the writer reconstructs each coded macroblock exactly as
// a decoder does, so the next picture of ours predicts from what the decoder holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/codec/h264_bits.hpp"
#include "media/codec/h264_sparse_kernels.hpp"
#include "media/codec/h264_stream.hpp"

namespace h264 {

struct SparsePicture {
  std::span<const uint8_t> nv12;  // the picture to show, width x height
  uint32_t width = 0, height = 0;
  std::span<const uint8_t> changed;  // per macroblock, row by row: non-zero to code it
  uint32_t qp = 26;
};

// What a moved picture does at one macroblock.
enum class MovePlan : uint8_t {
  Keep,   // the picture before's, in place
  Moved,  // the picture before's from `shift` rows further down
  Code,   // the closer of both plus the residual
};

struct MovedPicture {
  std::span<const uint8_t> nv12;  // the picture to show, width x height
  uint32_t width = 0, height = 0;
  int32_t shift = 0;               // row y shows the picture before's row y + shift
  std::span<const MovePlan> plan;  // per macroblock, row by row
  uint32_t qp = 26;
};

class SparseWriter {
 public:
  // The decoder's picture is now this one (x264's reconstruction, NV12 padded to whole
  // macroblocks; it must stay in place until the next call or forget()).
  void rebase(const uint8_t* y, ptrdiff_t y_stride, const uint8_t* uv, ptrdiff_t uv_stride, uint32_t mb_width,
              uint32_t mb_height);
  // No picture to predict from until the next rebase().
  void forget() {
    base_y_ = base_uv_ = nullptr;
    all_held_ = false;
  }
  bool has_base() const { return base_y_ != nullptr; }

  // Appends the picture as one slice (Annex B) to `out`; false when it cannot be written
  // (a level beyond what CAVLC can carry, sizes that do not match): `out` is then as
  // before, and the writer has no picture to predict from until the next rebase().
  bool write(const SliceParams& sp, const OwnHead& head, const SparsePicture& pic, std::vector<uint8_t>& out);
  // The same for a moved picture; also false for a shift beyond the stream's motion range.
  bool write_moved(const SliceParams& sp, const OwnHead& head, const MovedPicture& pic, std::vector<uint8_t>& out);

  // The decoder's picture as the writer holds it: NV12 of whole macroblocks, rows of
  // mb_width * 16 bytes. False without one.
  bool held_picture(std::vector<uint8_t>& out) const;

 private:
  struct Source {
    const uint8_t* y;
    const uint8_t* uv;
    uint32_t w, h;
  };
  struct Pred {  // a macroblock's prediction
    const uint8_t* y;
    ptrdiff_t ys;
    const uint8_t* uv;
    ptrdiff_t uvs;
  };
  struct Levels;

  bool fits(const SliceParams& sp, std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t marks,
            uint32_t qp) const;
  void begin(const SliceParams& sp, const OwnHead& head, uint32_t qp);  // quantisers, counts, slice header
  void finish(uint32_t skip, std::vector<uint8_t>& out);
  void analyse(uint32_t mbx, uint32_t mby, const Source& src, const Pred& pred, Levels& lv) const;
  bool put_macroblock(uint32_t mbx, uint32_t mby, const Levels& lv, int32_t mvd, const SliceParams& sp,
                      uint32_t& skip);
  void reconstruct(uint32_t mbx, uint32_t mby, const Levels* lv, const Pred& pred);
  // The decoder's whole picture into ref_ (a moved picture reads across macroblocks).
  void prepare_reference();
  void copy_held(uint8_t* y_out, uint8_t* uv_out) const;  // planes of whole macroblock rows
  void copy_plain(uint32_t mby, int32_t shift);
  // Where the decoder's picture is at one macroblock: our reconstruction or the base.
  const uint8_t* pred_y(uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const;
  const uint8_t* pred_uv(uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const;
  const uint8_t* pred_plane(const std::vector<uint8_t>& own, const uint8_t* base, ptrdiff_t base_stride, uint32_t rows,
                            uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const;

  // A plane's quantiser for this picture: encoder factors and decoder scales, raster order.
  struct PlaneQuant {
    sparse::BlockQuant fq;
    int32_t ls[16];
    int qp = 0;
  };

  BitWriter w_;
  PlaneQuant quant_[3];  // luma, Cb, Cr
  std::vector<uint8_t> nnz_y_, nnz_c_[2];  // coefficients of each 4x4 block, for the code table choice
  std::vector<uint32_t> nnz_set_;          // macroblocks whose counts are not 0, zeroed at the next picture
  uint32_t mbw_ = 0, mbh_ = 0;
  const uint8_t* base_y_ = nullptr;
  const uint8_t* base_uv_ = nullptr;
  ptrdiff_t base_y_stride_ = 0, base_uv_stride_ = 0;
  std::vector<uint8_t> own_y_, own_uv_;  // our reconstruction, rows of mbw_ * 16
  std::vector<uint8_t> held_;            // per macroblock: own_ holds the decoder's picture there
  bool all_held_ = false;                // own_ holds it everywhere
  std::vector<uint8_t> ref_y_, ref_uv_;  // the picture a moved one predicts from
  std::vector<int16_t> mv_;              // per macroblock of a moved picture: vertical motion, quarter rows
  std::vector<uint8_t> plain_;           // per macroblock of the row being written: no residual
};

}  // namespace h264
