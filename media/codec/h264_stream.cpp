#include "media/codec/h264_stream.hpp"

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
  r.u(16);  // constraint flags, level
  r.ue();   // id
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
  const uint64_t poc_end = r.pos();
  r.ue();    // reference frames
  r.u(1);    // gaps allowed
  const uint32_t mbw = r.ue() + 1, mbh = r.ue() + 1;
  fits &= r.u(1) == 1;  // frames only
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
  BitWriter w;
  copy_bits(w, rbsp, 0, poc_at);
  w.ue(0);
  w.ue(params_.log2_max_poc_lsb - 4);
  copy_bits(w, rbsp, poc_end, stop);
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
  r.ue();
  r.ue();  // default reference counts: our slices give their own
  fits &= r.u(1) == 0;  // no weighted prediction
  r.u(2);
  p.pic_init_qp = 26 + r.se();
  r.se();
  p.cb_qp_offset = p.cr_qp_offset = r.se();
  p.deblocking_control = r.u(1) != 0;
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
  pps_ok_ = fits && !r.failed();
}

Status StreamRewriter::rewrite_slice(std::span<const uint8_t> rbsp, uint8_t header, std::vector<uint8_t>& out) {
  BitReader r(rbsp);
  const uint32_t first_mb = r.ue();
  r.ue();  // slice type
  r.ue();  // picture parameter set
  const uint32_t frame_num = r.u(params_.log2_max_frame_num);
  const bool idr = (header & 0x1f) == kSliceIdr;
  if (idr) r.ue();
  const uint64_t at = r.pos();
  if (r.failed()) return base::fail("h264: x264 slice header unreadable");
  if (first_mb == 0) {
    pictures_since_idr_ = idr ? 0 : pictures_since_idr_ + 1;
    poc_lsb_ = (2 * pictures_since_idr_) & 0xffff;
  }
  if (header & 0x60) {
    last_ref_frame_num_ = frame_num;
    seen_ref_ = true;
  }
  // 16 bits in: the rest keeps its place within the byte, so byte alignments in the
  // slice data (PCM samples) stay intact.
  BitWriter w;
  copy_bits(w, rbsp, 0, at);
  w.put(16, poc_lsb_);
  if (params_.bottom_field_poc) return base::fail("h264: field order counts not supported");
  copy_bits(w, rbsp, at, uint64_t(rbsp.size()) * 8);
  append_nal(out, header, w.data());
  return base::ok();
}

}  // namespace h264
