#include "media/codec/h264_stream.hpp"

#include <algorithm>

#include "media/codec/h264_bits.hpp"
#include "security/h264_units.hpp"

namespace h264 {

namespace {

constexpr uint8_t kSliceNonIdr = 1, kSliceIdr = 5, kSps = 7, kPps = 8;

bool high_profile(uint32_t idc) {
  switch (idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135:
      return true;
    default:
      return false;
  }
}

void append_copy(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

Status StreamRewriter::rewrite(std::span<const uint8_t> au, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(au.size() + 64);
  for (const auto& u : meete2e::split_nal_units(au)) {
    if (u.header >= u.end) continue;
    const std::span<const uint8_t> unit = au.subspan(u.header, u.end - u.header);
    const uint8_t header = unit[0];
    const uint8_t type = header & 0x1f;
    if (type == kSps) {
      rbsp_ = meete2e::remove_emulation_prevention(unit.subspan(1));
      if (auto st = rewrite_sps(rbsp_, header, out); !st) return st;
      continue;
    }
    if (type == kPps) {
      rbsp_ = meete2e::remove_emulation_prevention(unit.subspan(1));
      read_pps(rbsp_);
    }
    if (rewriting_ && (type == kSliceNonIdr || type == kSliceIdr)) {
      rbsp_ = meete2e::remove_emulation_prevention(unit.subspan(1));
      if (auto st = rewrite_slice(rbsp_, header, out); !st) return st;
      continue;
    }
    append_copy(out, unit);
  }
  return base::ok();
}

Status StreamRewriter::rewrite_sps(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out) {
  BitReader r(rbsp);
  const uint32_t profile = r.u(8);
  r.u(8);  // constraint flags
  const uint32_t level = r.u(8);
  r.ue();  // id
  bool fits = true;
  if (high_profile(profile)) {
    fits &= r.ue() == 1;            // 4:2:0
    fits &= r.ue() == 0;            // 8-bit luma
    fits &= r.ue() == 0;            // 8-bit chroma
    fits &= r.u(1) == 0;            // no transform bypass
    fits &= r.u(1) == 0;            // flat scaling
  }
  const uint32_t log2_frame_num = r.ue() + 4;
  const uint64_t poc_at = r.pos();
  const uint32_t poc_type = r.ue();
  // x264 keeps one reference of its own: more would be pictures the buffer no longer has.
  fits &= r.ue() == 1;
  const uint64_t refs_end = r.pos();
  r.u(1);  // gaps allowed
  const uint32_t mbw = r.ue() + 1, mbh = r.ue() + 1;
  fits &= r.u(1) == 1;  // frames only
  r.u(1);               // direct 8x8 inference
  if (r.u(1))           // cropping
    for (int i = 0; i < 4; ++i) r.ue();
  // The video usability part may bound the decoder's buffer: it must hold two frames.
  uint64_t buffering_at = 0, buffering_end = 0;
  uint32_t buffering = 0;
  uint32_t mv_log2 = 16;  // of the longest vertical motion, in quarter samples
  if (r.u(1)) {
    if (r.u(1) && r.u(8) == 255) r.u(32);  // aspect ratio
    if (r.u(1)) r.u(1);                    // overscan
    if (r.u(1)) {                          // signal type
      r.u(4);
      if (r.u(1)) r.u(24);
    }
    if (r.u(1)) r.ue(), r.ue();  // chroma location
    if (r.u(1)) r.u(32), r.u(32), r.u(1);  // timing
    bool hrd = false;
    for (int k = 0; k < 2; ++k) {
      if (!r.u(1)) continue;
      hrd = true;
      const uint32_t count = r.ue() + 1;
      r.u(8);
      for (uint32_t i = 0; i < count && i < 32 && !r.failed(); ++i) r.ue(), r.ue(), r.u(1);
      r.u(20);
    }
    if (hrd) r.u(1);  // low delay
    r.u(1);           // picture structure
    if (r.u(1)) {     // bitstream restriction
      r.u(1);
      r.ue(), r.ue(), r.ue();  // bytes a picture, bits a macroblock, horizontal motion
      mv_log2 = r.ue();
      r.ue();  // reordering
      buffering_at = r.pos();
      buffering = r.ue();
      buffering_end = r.pos();
    }
  }
  uint64_t stop = 0;
  fits &= !r.failed() && poc_type == 2 && log2_frame_num <= 16 && stop_bit(rbsp, stop) && stop >= r.pos();
  rewriting_ = fits;
  seen_ref_ = false;
  if (!fits) {
    append_nal(out, header, rbsp);
    return base::ok();
  }
  params_.mb_width = mbw;
  params_.mb_height = mbh;
  params_.log2_max_frame_num = log2_frame_num;
  params_.log2_max_poc_lsb = 16;
  // The level's vertical motion range (levels 1, 1.1-2, 2.1-3, beyond), within what the
  // stream itself declares.
  const uint32_t level_rows = level <= 10 ? 64 : level <= 20 ? 128 : level <= 30 ? 256 : 512;
  params_.max_mv_rows = std::min(level_rows, (1u << std::min(mv_log2, 16u)) / 4);
  BitWriter w;
  copy_bits(w, rbsp, 0, poc_at);
  w.ue(0);
  w.ue(params_.log2_max_poc_lsb - 4);
  w.ue(kRefFrames);
  if (buffering_end) {
    copy_bits(w, rbsp, refs_end, buffering_at);
    w.ue(std::max(buffering, kRefFrames));
    copy_bits(w, rbsp, buffering_end, stop);
  } else {
    copy_bits(w, rbsp, refs_end, stop);
  }
  w.trailing();
  append_nal(out, header, w.data());
  return base::ok();
}

void StreamRewriter::read_pps(std::span<const uint8_t> rbsp) {
  BitReader r(rbsp);
  SliceParams& p = params_;
  p.pps_id = r.ue();
  r.ue();  // sequence parameter set
  bool fits = r.u(1) == 0;  // CAVLC
  p.bottom_field_poc = r.u(1) != 0;
  fits &= r.ue() == 0;  // one slice group
  fits &= r.ue() == 0;  // x264's slices use one reference unless they say otherwise
  r.ue();
  fits &= r.u(1) == 0;  // no weighted prediction
  r.u(2);
  p.pic_init_qp = 26 + r.se();
  r.se();
  p.cb_qp_offset = p.cr_qp_offset = r.se();
  p.deblocking_control = r.u(1) != 0;
  // Without it our slices could not turn the filter off, and the decoder's picture would
  // differ from the one we predict from.
  fits &= p.deblocking_control;
  r.u(1);  // constrained intra prediction: our pictures have no intra blocks
  p.redundant_pic_cnt = r.u(1) != 0;
  p.transform_8x8 = false;
  uint64_t stop = 0;
  fits &= stop_bit(rbsp, stop);
  if (fits && r.pos() < stop) {
    p.transform_8x8 = r.u(1) != 0;
    fits &= r.u(1) == 0;  // flat scaling
    p.cr_qp_offset = r.se();
  }
  pps_ok_ = fits && !r.failed() && !p.bottom_field_poc;
}

Status StreamRewriter::rewrite_slice(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out) {
  if (params_.bottom_field_poc) return base::fail("h264: field order counts not supported");
  BitReader r(rbsp);
  const uint32_t first_mb = r.ue();
  const uint32_t slice_type = r.ue() % 5;
  r.ue();  // picture parameter set
  const uint64_t frame_num_at = r.pos();
  r.u(params_.log2_max_frame_num);
  const uint64_t frame_num_end = r.pos();
  const bool idr = (header & 0x1f) == kSliceIdr;
  const bool ref = (header & 0x60) != 0;
  if (idr) r.ue();
  const uint64_t at = r.pos();
  // What x264 does with the reference buffer: only the sliding window is foreseen.
  bool sliding = true;
  if (params_.redundant_pic_cnt) r.ue();
  if (slice_type == 0) {  // P
    if (r.u(1)) r.ue();
    if (r.u(1)) sliding = false;  // a list modification of its own
  }
  if (ref) {
    if (idr) sliding &= r.u(2) == 0;
    else sliding &= r.u(1) == 0;
  }
  if (r.failed()) return base::fail("h264: x264 slice header unreadable");
  if (first_mb == 0) {
    pictures_since_idr_ = idr ? 0 : pictures_since_idr_ + 1;
    poc_lsb_ = (2 * pictures_since_idr_) & 0xffff;
    slice_frame_num_ = idr ? 0 : next_frame_num();
    if (idr) {
      shorts_.clear();
      long_term_ = false;
      marking_ok_ = true;
    }
    if (ref) {
      if (!idr && shorts_.size() + long_term_ >= kRefFrames && !shorts_.empty()) shorts_.erase(shorts_.begin());
      shorts_.push_back(slice_frame_num_);
      frame_num_ = slice_frame_num_;
      seen_ref_ = true;
    }
    last_is_ref_ = ref;
    last_is_own_ = false;
  }
  marking_ok_ &= sliding;
  // 16 bits in: the rest keeps its place within the byte, so byte alignments in the
  // slice data (PCM samples, CABAC's start) stay intact.
  BitWriter w;
  copy_bits(w, rbsp, 0, frame_num_at);
  w.put(params_.log2_max_frame_num, slice_frame_num_);
  copy_bits(w, rbsp, frame_num_end, at);
  w.put(16, poc_lsb_);
  copy_bits(w, rbsp, at, uint64_t(rbsp.size()) * 8);
  append_nal(out, header, w.data());
  return base::ok();
}

OwnHead StreamRewriter::own_head() const {
  OwnHead h;
  h.frame_num = next_frame_num();
  h.poc_lsb = (2 * (pictures_since_idr_ + 1)) & 0xffff;
  h.from_long_term = last_is_own_;
  // The buffer keeps x264's last picture; any older one of x264 goes.
  const uint32_t mask = (1u << params_.log2_max_frame_num) - 1;
  for (size_t i = 0; i + 1 < shorts_.size(); ++i) h.drop.push_back(((h.frame_num - shorts_[i]) & mask) - 1);
  return h;
}

void StreamRewriter::count_own() {
  frame_num_ = next_frame_num();
  if (shorts_.size() > 1) shorts_.erase(shorts_.begin(), shorts_.end() - 1);
  long_term_ = true;
  last_is_ref_ = last_is_own_ = true;
  ++pictures_since_idr_;
}

}  // namespace h264
