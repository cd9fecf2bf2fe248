// Keeps x264's stream open for pictures of our own between its pictures. Ours are
// reference pictures, each predicted from the picture before it, and marked long-term
// (one long-term index, each replacing the one before); x264's stay short-term under the
// sliding window, so x264's next picture still finds its own last picture at index 0 of
// its default list. The rewriter therefore changes x264's stream where the sizes of the
// fields stay put: the sequence parameter set gets picture order type 0 (16-bit counts)
// and room for two reference frames; every slice gets its order count and a frame
// number continuous with ours. It also reads what our own slices need.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace h264 {

// What a slice of our own takes from the stream's parameter sets.
struct SliceParams {
  uint32_t mb_width = 0, mb_height = 0;
  uint32_t log2_max_frame_num = 4;
  uint32_t log2_max_poc_lsb = 16;
  uint32_t pps_id = 0;
  int pic_init_qp = 26;
  int cb_qp_offset = 0, cr_qp_offset = 0;
  bool deblocking_control = false;
  bool transform_8x8 = false;
  bool bottom_field_poc = false;
  bool redundant_pic_cnt = false;
  // Vertical motion stays below this many luma rows either way.
  uint32_t max_mv_rows = 64;
};

// The header fields of our next picture that follow from the pictures before it.
struct OwnHead {
  uint32_t frame_num = 0, poc_lsb = 0;
  // Predict from the long-term picture (our previous one) rather than x264's last.
  bool from_long_term = false;
  // difference_of_pic_nums_minus1 of each older x264 picture to drop from the buffer.
  std::vector<uint32_t> drop;
};

class StreamRewriter {
 public:
  // Reference frames the rewritten stream declares: x264's last and our last.
  static constexpr uint32_t kRefFrames = 2;

  // One access unit of x264 (Annex B) into `out`, rewritten where the parameter sets
  // allow pictures of our own, else copied as it is.
  Status rewrite(std::span<const uint8_t> au, std::vector<uint8_t>& out);

  // True when a picture of our own may follow: the stream is rewritten, our slices fit
  // its parameter sets, and the decoder's last picture is a reference picture.
  bool ready() const { return rewriting_ && pps_ok_ && seen_ref_ && marking_ok_ && last_is_ref_; }
  const SliceParams& params() const { return params_; }
  OwnHead own_head() const;
  // Call once a picture of our own (from own_head()) is written.
  void count_own();
  // Forgets the stream (a new encoder starts with parameter sets and a keyframe).
  void reset() { *this = StreamRewriter{}; }

 private:
  Status rewrite_sps(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out);
  void read_pps(std::span<const uint8_t> rbsp);
  Status rewrite_slice(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out);
  uint32_t next_frame_num() const { return (frame_num_ + 1) & ((1u << params_.log2_max_frame_num) - 1); }

  SliceParams params_;
  bool rewriting_ = false, pps_ok_ = false, seen_ref_ = false;
  bool marking_ok_ = true;  // x264 marked its pictures by the sliding window alone
  bool last_is_ref_ = false, last_is_own_ = false;
  uint32_t frame_num_ = 0;  // of the last reference picture
  // The decoder's short-term frames (frame numbers, oldest first) and whether it holds
  // our long-term one.
  std::vector<uint32_t> shorts_;
  bool long_term_ = false;
  uint32_t pictures_since_idr_ = 0;
  uint32_t poc_lsb_ = 0, slice_frame_num_ = 0;  // of the current x264 picture
  std::vector<uint8_t> rbsp_;
};

}  // namespace h264
