// Keeps x264's stream open for pictures of our own between its reference pictures.
// x264 without B pictures signals picture order type 2, under which two non-reference
// pictures may not follow one another; the rewriter turns the sequence parameter set to
// type 0 with 16-bit order counts and gives every slice its count. It also reads what
// our own slices need from x264's parameter sets and its last reference's frame number.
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
};

class StreamRewriter {
 public:
  // One access unit of x264 (Annex B) into `out`, rewritten where the parameter sets
  // allow pictures of our own, else copied as it is.
  Status rewrite(std::span<const uint8_t> au, std::vector<uint8_t>& out);

  // True once the stream is rewritten and a reference picture has passed.
  bool ready() const { return rewriting_ && pps_ok_ && seen_ref_; }
  const SliceParams& params() const { return params_; }
  // Frame number and order count of the next non-reference picture of our own;
  // count_own() once it is written.
  uint32_t own_frame_num() const { return (last_ref_frame_num_ + 1) & ((1u << params_.log2_max_frame_num) - 1); }
  uint32_t own_poc_lsb() const { return (2 * (pictures_since_idr_ + 1)) & 0xffff; }
  void count_own() { ++pictures_since_idr_; }
  // Forgets the stream (a new encoder starts with parameter sets and a keyframe).
  void reset() { *this = StreamRewriter{}; }

 private:
  Status rewrite_sps(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out);
  void read_pps(std::span<const uint8_t> rbsp);
  Status rewrite_slice(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out);

  SliceParams params_;
  bool rewriting_ = false, pps_ok_ = false, seen_ref_ = false;
  uint32_t last_ref_frame_num_ = 0;
  uint32_t pictures_since_idr_ = 0;
  uint32_t poc_lsb_ = 0;  // of the current x264 picture
  std::vector<uint8_t> rbsp_;
};

}  // namespace h264
