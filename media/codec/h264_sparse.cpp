#include "media/codec/h264_sparse.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <emmintrin.h>

#include "media/codec/h264_cavlc_tables.hpp"

namespace h264 {

namespace {

using cavlc::Vlc;

constexpr uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};
// Forward quantiser factors per QP % 6 for the positions (even, even), (odd, odd), others.
constexpr int32_t kQuantMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                    {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
constexpr uint8_t kChromaQp[22] = {29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36,
                                   36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
// Coded block pattern (chroma << 4 | luma) -> code number of an inter macroblock.
constexpr uint8_t kInterCbpCode[48] = {0,  2,  3,  7,  4,  8,  17, 13, 5,  18, 9,  14, 10, 15, 16, 11,
                                       1,  32, 33, 36, 34, 37, 44, 40, 35, 45, 38, 41, 39, 42, 43, 19,
                                       6,  24, 25, 20, 26, 21, 46, 28, 27, 47, 22, 29, 23, 30, 31, 12};
constexpr uint8_t kChromaDcClass = 4;
constexpr uint8_t kDcScan[4] = {0, 1, 2, 3};
// The 4x4 blocks of a macroblock's luma in coding order (8x8 quarters, then 4x4 within
// each): their column and row in 4x4 units.
constexpr uint8_t kBlockX[16] = {0, 1, 0, 1, 2, 3, 2, 3, 0, 1, 0, 1, 2, 3, 2, 3};
constexpr uint8_t kBlockY[16] = {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3};

int chroma_qp(int qp, int offset) {
  const int q = std::clamp(qp + offset, 0, 51);
  return q < 30 ? q : kChromaQp[q - 30];
}

// The per-coefficient loops below are written for the auto-vectoriser; each is built
// for AVX-512, AVX2 and the baseline, and the loader picks what the processor runs.
#define OD_BLOCK_KERNEL __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

// `n` blocks of levels scaled as a decoder scales them (flat matrices: weight 16).
OD_BLOCK_KERNEL void dequantise_blocks(const int16_t* __restrict lv, const int32_t* __restrict ls, int qp,
                                       int32_t* __restrict out, int n) {
  if (qp >= 24) {
    const int sh = qp / 6 - 4;
    for (int b = 0; b < n; ++b)
      for (int i = 0; i < 16; ++i) out[b * 16 + i] = (lv[b * 16 + i] * ls[i]) << sh;
  } else {
    const int sh = 4 - qp / 6;
    const int32_t round = 1 << (3 - qp / 6);
    for (int b = 0; b < n; ++b)
      for (int i = 0; i < 16; ++i) out[b * 16 + i] = (lv[b * 16 + i] * ls[i] + round) >> sh;
  }
}

// Dequantiser factors (normAdjust4x4) per QP % 6 for the same three position classes.
constexpr int32_t kDequant[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                    {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};

int position_class(int i) {
  const int r = i / 4, c = i % 4;
  return (r % 2 == 0 && c % 2 == 0) ? 0 : (r % 2 == 1 && c % 2 == 1) ? 1 : 2;
}

// Rows of 16 bytes: the prediction plus the residual, clipped (a saturating add keeps
// every sum's side of 0 and 255). `pred` may be `out`.
inline void add_clipped(const uint8_t* pred, ptrdiff_t pred_stride, const int16_t* res, uint8_t* out,
                        ptrdiff_t out_stride, int rows) {
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < rows; ++y) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + y * pred_stride));
    const __m128i lo =
        _mm_adds_epi16(_mm_unpacklo_epi8(p, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 16)));
    const __m128i hi =
        _mm_adds_epi16(_mm_unpackhi_epi8(p, zero), _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 16 + 8)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + y * out_stride), _mm_packus_epi16(lo, hi));
  }
}

// One row of 16 luma values less the prediction's (inline: sixteen rows a macroblock).
inline void luma_residual(const uint8_t* s, const uint8_t* p, int16_t* r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r), _mm_sub_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r + 8),
                   _mm_sub_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
}

// One row of 8 chroma pairs less the prediction's, split into U and V.
inline void chroma_residual(const uint8_t* s, const uint8_t* p, int16_t* u, int16_t* v) {
  const __m128i low = _mm_set1_epi16(0xFF);
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i du = _mm_sub_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
  const __m128i dv = _mm_sub_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u), du);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v), dv);
}

int nc_class(int nc) { return nc < 2 ? 0 : nc < 4 ? 1 : nc < 8 ? 2 : 3; }

// nC from the left and upper neighbours' coefficient counts (-1: not available).
int predict_nc(int a, int b) {
  if (a >= 0 && b >= 0) return (a + b + 1) >> 1;
  if (a >= 0) return a;
  if (b >= 0) return b;
  return 0;
}

// A residual's codes gathered in registers and handed to the writer 32 bits at a time:
// the writer's own state lives in memory, and each code would wait for the last one's store.
class LocalBits {
 public:
  explicit LocalBits(BitWriter& w) : w_(w) {}
  LocalBits(const LocalBits&) = delete;
  LocalBits& operator=(const LocalBits&) = delete;
  ~LocalBits() { w_.put(fill_, uint32_t(acc_)); }
  // `bits` of `value` (at most 32), most significant first.
  void put(uint32_t bits, uint32_t value) {
    acc_ = (acc_ << bits) | (uint64_t(value) & ((uint64_t{1} << bits) - 1));
    fill_ += bits;
    if (fill_ >= 32) {
      fill_ -= 32;
      w_.put(32, uint32_t(acc_ >> fill_));
    }
  }

 private:
  BitWriter& w_;
  uint64_t acc_ = 0;   // pending bits in the low fill_ bits
  uint32_t fill_ = 0;  // < 32 between calls
};

inline void put(LocalBits& w, const Vlc& v) { w.put(v.len, v.code); }

// The first non-zero mark at or after `from`, or `n`.
size_t next_marked(const uint8_t* marks, size_t from, size_t n) {
  while (from + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, marks + from, 8);
    if (v) return from + size_t(std::countr_zero(v) / 8);  // little-endian: the lowest byte first
    from += 8;
  }
  while (from < n && !marks[from]) ++from;
  return from;
}

// One level of a block; false when it is beyond the 12-bit escape of the baseline syntax.
bool put_level(LocalBits& w, int32_t code, int suffix_len) {
  if (suffix_len == 0) {
    if (code < 14) {
      w.put(uint32_t(code) + 1, 1);
    } else if (code < 30) {
      w.put(15, 1);
      w.put(4, uint32_t(code - 14));
    } else {
      if (code - 30 >= 4096) return false;
      w.put(16, 1);
      w.put(12, uint32_t(code - 30));
    }
    return true;
  }
  if (code < (15 << suffix_len)) {
    w.put(uint32_t(code >> suffix_len) + 1, 1);
    w.put(uint32_t(suffix_len), uint32_t(code) & ((1u << suffix_len) - 1));
    return true;
  }
  code -= 15 << suffix_len;
  if (code >= 4096) return false;
  w.put(16, 1);
  w.put(12, uint32_t(code));
  return true;
}

// Bits in zigzag order of a raster-order mask of a 4x4 block, per byte of it.
struct ZigzagBits {
  uint16_t lo[256], hi[256];
};
constexpr ZigzagBits zigzag_bits() {
  ZigzagBits z{};
  for (int m = 0; m < 256; ++m)
    for (int k = 0; k < 16; ++k) {
      if (kZigzag[k] < 8 && (m >> kZigzag[k]) & 1) z.lo[m] |= uint16_t(1u << k);
      if (kZigzag[k] >= 8 && (m >> (kZigzag[k] - 8)) & 1) z.hi[m] |= uint16_t(1u << k);
    }
  return z;
}
constexpr ZigzagBits kZigzagBits = zigzag_bits();

// Bit k: the k-th coefficient of a 4x4 block of levels (raster order) in zigzag order is not 0.
uint32_t zigzag_marks(const int16_t* v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8));
  const uint32_t raster = ~uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero))));
  return uint32_t(kZigzagBits.lo[raster & 0xFF] | kZigzagBits.hi[(raster >> 8) & 0xFF]);
}

// The code of each small level as one field, and the suffix length after it: per suffix
// length, whether it is the first level after fewer than three trailing ones (its code
// two less), and level + kSmallLevel.
constexpr int kSmallLevel = 31;
struct LevelCode {
  uint8_t len = 0, next = 0;
  uint32_t bits = 0;
};
struct LevelCodes {
  LevelCode at[7][2][2 * kSmallLevel + 1];
};
constexpr LevelCodes level_codes() {
  LevelCodes t{};
  for (int sl = 0; sl <= 6; ++sl)
    for (int first = 0; first < 2; ++first)
      for (int level = -kSmallLevel; level <= kSmallLevel; ++level) {
        if (level == 0 || (first && (level == 1 || level == -1))) continue;  // never coded so
        int32_t code = level > 0 ? 2 * level - 2 : -2 * level - 1;
        if (first) code -= 2;
        LevelCode& e = t.at[sl][first][level + kSmallLevel];
        // The same fields put_level writes, joined.
        if (sl == 0 && code < 14) {
          e.len = uint8_t(code + 1);
          e.bits = 1;
        } else if (sl == 0 && code < 30) {
          e.len = 19;
          e.bits = 1u << 4 | uint32_t(code - 14);
        } else if (sl == 0) {
          e.len = 28;
          e.bits = 1u << 12 | uint32_t(code - 30);
        } else if (code < (15 << sl)) {
          e.len = uint8_t((code >> sl) + 1 + sl);
          e.bits = 1u << sl | (uint32_t(code) & ((1u << sl) - 1));
        } else {
          e.len = 28;
          e.bits = 1u << 12 | uint32_t(code - (15 << sl));
        }
        int next = sl == 0 ? 1 : sl;
        if ((level < 0 ? -level : level) > (3 << (next - 1)) && next < 6) ++next;
        e.next = uint8_t(next);
      }
  return t;
}
constexpr LevelCodes kLevelCodes = level_codes();

// One residual block of `max` coefficients, the k-th of them v[scan[k]] and not 0 where
// bit k of `marks` is set; returns its coefficient count, or -1 when it cannot be coded.
int put_block(LocalBits& w, const int16_t* v, const uint8_t* scan, int max, int cls, uint32_t marks) {
  if (!marks) {
    put(w, cavlc::kCoeffToken0[cls]);
    return 0;
  }
  int pos[16];
  int32_t lv[16];  // the levels, highest frequency first
  int total = 0;
  for (; marks; ++total) {
    pos[total] = 31 - std::countl_zero(marks);
    lv[total] = v[scan[pos[total]]];
    marks &= ~(1u << pos[total]);
  }
  int ones = 0;
  uint32_t signs = 0;
  while (ones < 3 && ones < total && std::abs(lv[ones]) == 1) signs = signs << 1 | (lv[ones++] < 0);
  put(w, cavlc::kCoeffToken[cls][total - 1][ones]);
  if (ones) w.put(uint32_t(ones), signs);
  int suffix_len = total > 10 && ones < 3 ? 1 : 0;
  for (int i = ones; i < total; ++i) {
    const int32_t level = lv[i];
    const bool first = i == ones && ones < 3;
    if (level >= -kSmallLevel && level <= kSmallLevel) {
      const LevelCode& e = kLevelCodes.at[suffix_len][first][level + kSmallLevel];
      w.put(e.len, e.bits);
      suffix_len = e.next;
      continue;
    }
    int32_t code = level > 0 ? 2 * level - 2 : -2 * level - 1;
    if (first) code -= 2;
    if (!put_level(w, code, suffix_len)) return -1;
    if (suffix_len == 0) suffix_len = 1;
    if (std::abs(level) > (3 << (suffix_len - 1)) && suffix_len < 6) ++suffix_len;
  }
  int zeros_left = pos[0] + 1 - total;
  if (total < max)
    put(w, cls == kChromaDcClass ? cavlc::kTotalZerosChromaDc[total - 1][zeros_left]
                                 : cavlc::kTotalZeros[total - 1][zeros_left]);
  for (int i = 0; i + 1 < total && zeros_left > 0; ++i) {
    const int run = pos[i] - pos[i + 1] - 1;
    put(w, cavlc::kRunBefore[std::min(zeros_left, 7) - 1][run]);
    zeros_left -= run;
  }
  return total;
}

}  // namespace

void SparseWriter::rebase(const uint8_t* y, ptrdiff_t y_stride, const uint8_t* uv, ptrdiff_t uv_stride,
                          uint32_t mb_width, uint32_t mb_height) {
  base_y_ = y;
  base_uv_ = uv;
  base_y_stride_ = y_stride;
  base_uv_stride_ = uv_stride;
  if (mb_width != mbw_ || mb_height != mbh_ || own_y_.empty()) {
    mbw_ = mb_width;
    mbh_ = mb_height;
    own_y_.assign(size_t(mbw_) * 16 * mbh_ * 16, 0);
    own_uv_.assign(size_t(mbw_) * 16 * mbh_ * 8, 0);
  }
  held_.assign(size_t(mbw_) * mbh_, 0);
  all_held_ = false;
}

// A macroblock's prediction in one plane (`rows` rows a macroblock): our own copy where
// we hold it, else the reference picture.
const uint8_t* SparseWriter::pred_plane(const std::vector<uint8_t>& own, const uint8_t* base, ptrdiff_t base_stride,
                                        uint32_t rows, uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const {
  if (held_[size_t(mby) * mbw_ + mbx]) {
    stride = ptrdiff_t(mbw_) * 16;
    return own.data() + size_t(mby) * rows * stride + mbx * 16;
  }
  stride = base_stride;
  return base + ptrdiff_t(mby) * rows * stride + mbx * 16;
}

const uint8_t* SparseWriter::pred_y(uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const {
  return pred_plane(own_y_, base_y_, base_y_stride_, 16, mbx, mby, stride);
}

const uint8_t* SparseWriter::pred_uv(uint32_t mbx, uint32_t mby, ptrdiff_t& stride) const {
  return pred_plane(own_uv_, base_uv_, base_uv_stride_, 8, mbx, mby, stride);
}

void SparseWriter::copy_held(uint8_t* y_out, uint8_t* uv_out) const {
  const size_t row = size_t(mbw_) * 16;
  for (uint32_t mby = 0; mby < mbh_; ++mby)
    for (uint32_t mbx = 0; mbx < mbw_; ++mbx) {
      ptrdiff_t ys = 0, cs = 0;
      const uint8_t* y = pred_y(mbx, mby, ys);
      const uint8_t* uv = pred_uv(mbx, mby, cs);
      for (uint32_t r = 0; r < 16; ++r) std::memcpy(y_out + (mby * 16 + r) * row + mbx * 16, y + r * ys, 16);
      for (uint32_t r = 0; r < 8; ++r) std::memcpy(uv_out + (mby * 8 + r) * row + mbx * 16, uv + r * cs, 16);
    }
}

bool SparseWriter::held_picture(std::vector<uint8_t>& out) const {
  if (!base_y_) return false;
  const size_t luma = size_t(mbw_) * 16 * mbh_ * 16;
  out.assign(luma * 3 / 2, 0);
  copy_held(out.data(), out.data() + luma);
  return true;
}

// One macroblock's quantised residual: luma blocks in coding order (levels in raster
// order within each), chroma DC and AC per plane.
struct SparseWriter::Levels {
  int16_t y[16][16];
  int tc_y[16];
  uint32_t cbp = 0;  // luma 8x8 quarters with levels
  int16_t dc[2][4];
  int16_t c[2][4][16];
  int tc_ac[2][4];
  uint32_t cbp_chroma = 0;  // 0: none, 1: DC only, 2: DC and AC
  bool empty() const { return cbp == 0 && cbp_chroma == 0; }
};

bool SparseWriter::fits(const SliceParams& sp, std::span<const uint8_t> nv12, uint32_t width, uint32_t height,
                        size_t marks, uint32_t qp) const {
  return base_y_ && sp.mb_width == mbw_ && sp.mb_height == mbh_ && width != 0 && height != 0 &&
         (width + 15) / 16 == mbw_ && (height + 15) / 16 == mbh_ && marks == size_t(mbw_) * mbh_ &&
         nv12.size() >= size_t(width) * height * 3 / 2 && width % 2 == 0 && height % 2 == 0 && qp <= 51 &&
         sp.deblocking_control && !sp.bottom_field_poc;
}

void SparseWriter::begin(const SliceParams& sp, const OwnHead& head, uint32_t qp_in) {
  const int qp = int(qp_in);
  const int qps[3] = {qp, chroma_qp(qp, sp.cb_qp_offset), chroma_qp(qp, sp.cr_qp_offset)};
  for (int p = 0; p < 3; ++p) {
    PlaneQuant& q = quant_[p];
    q.qp = qps[p];
    for (int i = 0; i < 16; ++i) {
      q.fq.mf[i] = int16_t(kQuantMf[q.qp % 6][position_class(i)]);
      q.ls[i] = 16 * kDequant[q.qp % 6][position_class(i)];
    }
    q.fq.shift = 15 + q.qp / 6;
    q.fq.bias = (1 << q.fq.shift) / 6;  // the rounding of inter blocks
  }
  // Skipped blocks count 0: only what the picture before set goes back, not the whole screen.
  const size_t ys = size_t(mbw_) * 4, cs = size_t(mbw_) * 2;
  if (nnz_y_.size() != ys * mbh_ * 4 || nnz_c_[0].size() != cs * mbh_ * 2) {
    nnz_y_.assign(ys * mbh_ * 4, 0);
    for (auto& c : nnz_c_) c.assign(cs * mbh_ * 2, 0);
  } else {
    for (uint32_t i : nnz_set_) {
      const uint32_t mbx = i % mbw_, mby = i / mbw_;
      for (uint32_t r = 0; r < 4; ++r) std::memset(&nnz_y_[(mby * 4 + r) * ys + mbx * 4], 0, 4);
      for (auto& c : nnz_c_)
        for (uint32_t r = 0; r < 2; ++r) std::memset(&c[(mby * 2 + r) * cs + mbx * 2], 0, 2);
    }
  }
  nnz_set_.clear();

  w_.clear();
  w_.ue(0);  // first macroblock
  w_.ue(0);  // P
  w_.ue(sp.pps_id);
  w_.put(sp.log2_max_frame_num, head.frame_num);
  w_.put(sp.log2_max_poc_lsb, head.poc_lsb);
  if (sp.redundant_pic_cnt) w_.ue(0);
  w_.put(1, 1);  // one reference: the picture before
  w_.ue(0);
  if (head.from_long_term) {
    w_.put(1, 1);
    w_.ue(2);  // the long-term picture 0
    w_.ue(0);
    w_.ue(3);
  } else {
    w_.put(1, 0);  // x264's last picture, first in the default list
  }
  w_.put(1, 1);  // marking by operations:
  for (uint32_t d : head.drop) {
    w_.ue(1);  // an older x264 picture goes
    w_.ue(d);
  }
  w_.ue(4);  // long-term indices up to 0
  w_.ue(1);
  w_.ue(6);  // this picture is long-term 0, replacing our previous one
  w_.ue(0);
  w_.ue(0);
  w_.se(qp - sp.pic_init_qp);
  w_.ue(1);  // no deblocking: unchanged blocks stay the picture before's
}

void SparseWriter::finish(uint32_t skip, std::vector<uint8_t>& out) {
  if (skip) w_.ue(skip);
  w_.trailing();
  append_nal(out, 0x41, w_.data());
}

bool SparseWriter::write(const SliceParams& sp, const OwnHead& head, const SparsePicture& pic,
                         std::vector<uint8_t>& out) {
  if (!fits(sp, pic.nv12, pic.width, pic.height, pic.changed.size(), pic.qp)) return false;
  begin(sp, head, pic.qp);
  const Source src{pic.nv12.data(), pic.nv12.data() + size_t(pic.width) * pic.height, pic.width, pic.height};
  // Typing changes a few macroblocks of thousands: the unchanged ones are passed over
  // eight at a time.
  const size_t total = size_t(mbw_) * mbh_;
  size_t i = next_marked(pic.changed.data(), 0, total);
  uint32_t skip = uint32_t(i);
  Levels lv;
  while (i < total) {
    const uint32_t mbx = uint32_t(i % mbw_), mby = uint32_t(i / mbw_);
    Pred p;
    p.y = pred_y(mbx, mby, p.ys);
    p.uv = pred_uv(mbx, mby, p.uvs);
    analyse(mbx, mby, src, p, lv);
    if (lv.empty()) {
      ++skip;  // the same as a skipped block: no motion, no residual
    } else if (!put_macroblock(mbx, mby, lv, 0, sp, skip)) {
      forget();  // some reconstructions are written already
      return false;
    } else {
      reconstruct(mbx, mby, &lv, p);
    }
    const size_t next = next_marked(pic.changed.data(), i + 1, total);
    skip += uint32_t(next - i - 1);
    i = next;
  }
  finish(skip, out);
  return true;
}

namespace {

int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// Sum of absolute differences of a macroblock's luma against a prediction.
OD_BLOCK_KERNEL uint32_t luma_sad(const uint8_t* s, ptrdiff_t ss, const uint8_t* p, ptrdiff_t ps, uint32_t rows,
                                  uint32_t cols) {
  uint32_t sum = 0;
  for (uint32_t y = 0; y < rows; ++y)
    for (uint32_t x = 0; x < cols; ++x) sum += uint32_t(std::abs(int(s[y * ss + x]) - int(p[y * ps + x])));
  return sum;
}

// `count` rows of 16 bytes of a plane from row `first` on, rows beyond [0, last] repeating
// the edge rows as the decoder reads them: in place where all lie inside, else copied to
// `tmp` (rows 16 bytes apart). Sets `out_stride`.
const uint8_t* clamped_rows(const uint8_t* plane, ptrdiff_t stride, int32_t first, int32_t count, int32_t last,
                            uint8_t* tmp, ptrdiff_t& out_stride) {
  out_stride = stride;
  if (first >= 0 && first + count - 1 <= last) return plane + first * stride;
  for (int32_t r = 0; r < count; ++r) std::memcpy(tmp + r * 16, plane + std::clamp(first + r, 0, last) * stride, 16);
  out_stride = 16;
  return tmp;
}

// Rows of 16 chroma bytes, each the rounded mean of a row and the row below it (the
// decoder's half-sample chroma), rows clamped to [0, last].
void chroma_half(const uint8_t* plane, ptrdiff_t stride, int32_t first, int32_t last, uint8_t* out) {
  for (int32_t r = 0; r < 8; ++r) {
    const auto* a = reinterpret_cast<const __m128i*>(plane + std::clamp(first + r, 0, last) * stride);
    const auto* b = reinterpret_cast<const __m128i*>(plane + std::clamp(first + r + 1, 0, last) * stride);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * 16), _mm_avg_epu8(_mm_loadu_si128(a), _mm_loadu_si128(b)));
  }
}

}  // namespace

void SparseWriter::prepare_reference() {
  const size_t row = size_t(mbw_) * 16;
  if (all_held_) {
    // Our last picture covered every macroblock: it is the reference as it stands.
    ref_y_.swap(own_y_);
    ref_uv_.swap(own_uv_);
    return;
  }
  ref_y_.resize(row * mbh_ * 16);
  ref_uv_.resize(row * mbh_ * 8);
  copy_held(ref_y_.data(), ref_uv_.data());
}

bool SparseWriter::write_moved(const SliceParams& sp, const OwnHead& head, const MovedPicture& pic,
                               std::vector<uint8_t>& out) {
  if (!fits(sp, pic.nv12, pic.width, pic.height, pic.plan.size(), pic.qp) || pic.shift == 0 ||
      uint32_t(std::abs(pic.shift)) >= sp.max_mv_rows)
    return false;
  prepare_reference();
  begin(sp, head, pic.qp);
  const Source src{pic.nv12.data(), pic.nv12.data() + size_t(pic.width) * pic.height, pic.width, pic.height};
  const ptrdiff_t row = ptrdiff_t(mbw_) * 16;
  const int32_t last_y = int32_t(mbh_) * 16 - 1, last_c = int32_t(mbh_) * 8 - 1;
  const int32_t moved_mv = 4 * pic.shift;  // quarter samples
  mv_.assign(size_t(mbw_) * mbh_, 0);
  uint32_t skip = 0;
  Levels lv;
  uint8_t moved_y[256], moved_uv[128];
  plain_.assign(mbw_, 0);
  for (uint32_t mby = 0; mby < mbh_; ++mby) {
    for (uint32_t mbx = 0; mbx < mbw_; ++mbx) {
      const size_t i = size_t(mby) * mbw_ + mbx;
      const MovePlan plan = pic.plan[i];
      const int32_t x0 = int32_t(mbx) * 16, y0 = int32_t(mby) * 16, cy0 = int32_t(mby) * 8;
      Pred keep{ref_y_.data() + y0 * row + x0, row, ref_uv_.data() + cy0 * row + x0, row};
      int32_t mv = plan == MovePlan::Moved ? moved_mv : 0;
      Pred moved = keep;
      if (plan == MovePlan::Code) {
        moved.y = clamped_rows(ref_y_.data() + x0, row, y0 + pic.shift, 16, last_y, moved_y, moved.ys);
        const int32_t ctop = cy0 + (pic.shift >> 1);
        if (pic.shift & 1) {
          chroma_half(ref_uv_.data() + x0, row, ctop, last_c, moved_uv);
          moved.uv = moved_uv;
          moved.uvs = 16;
        } else {
          moved.uv = clamped_rows(ref_uv_.data() + x0, row, ctop, 8, last_c, moved_uv, moved.uvs);
        }
        // The closer prediction by luma; the residual makes up the rest.
        const uint32_t rows = std::min<uint32_t>(16, src.h - uint32_t(y0));
        const uint32_t cols = std::min<uint32_t>(16, src.w - uint32_t(x0));
        const uint8_t* s = src.y + size_t(y0) * src.w + x0;
        if (luma_sad(s, src.w, moved.y, moved.ys, rows, cols) < luma_sad(s, src.w, keep.y, keep.ys, rows, cols))
          mv = moved_mv;
        analyse(mbx, mby, src, mv ? moved : keep, lv);
      } else {
        lv.cbp = lv.cbp_chroma = 0;
      }
      mv_[i] = int16_t(mv);

      // The motion a decoder predicts here (left, above, above right or else above left).
      const bool has_a = mbx > 0, has_b = mby > 0, has_c = mby > 0 && mbx + 1 < mbw_, has_d = mby > 0 && mbx > 0;
      const int32_t a = has_a ? mv_[i - 1] : 0, b = has_b ? mv_[i - mbw_] : 0;
      const bool has_cd = has_c || has_d;
      const int32_t c = has_c ? mv_[i - mbw_ + 1] : has_d ? mv_[i - mbw_ - 1] : 0;
      int32_t mvp = 0;
      if (!has_b && !has_cd && has_a) {
        mvp = a;  // the top row: the left neighbour stands for all three
      } else {
        const int refs = int(has_a) + int(has_b) + int(has_cd);
        if (refs == 1)
          mvp = has_a ? a : has_b ? b : c;
        else
          mvp = median3(a, b, c);
      }
      // A skipped block moves as predicted, but not at all beside the picture's top or
      // left edge or next to a block that does not move.
      const int32_t skip_mv = (!has_a || !has_b || a == 0 || b == 0) ? 0 : mvp;
      if (lv.empty() && mv == skip_mv) {
        ++skip;
      } else if (!put_macroblock(mbx, mby, lv, mv - mvp, sp, skip)) {
        forget();
        return false;
      }
      if (lv.empty())
        plain_[mbx] = 1;  // copied with its neighbours below
      else
        reconstruct(mbx, mby, &lv, mv ? moved : keep);
    }
    copy_plain(mby, pic.shift);
  }
  finish(skip, out);
  all_held_ = true;
  return true;
}

// The macroblocks of a row that take the reference as it is, at their motion, a run of
// neighbours with the same motion at a time.
void SparseWriter::copy_plain(uint32_t mby, int32_t shift) {
  const ptrdiff_t row = ptrdiff_t(mbw_) * 16;
  const int32_t last_y = int32_t(mbh_) * 16 - 1, last_c = int32_t(mbh_) * 8 - 1;
  for (uint32_t a = 0; a < mbw_;) {
    const int16_t mv = mv_[size_t(mby) * mbw_ + a];
    if (!plain_[a]) {
      ++a;
      continue;
    }
    uint32_t b = a + 1;
    while (b < mbw_ && plain_[b] && mv_[size_t(mby) * mbw_ + b] == mv) ++b;
    const int32_t d = mv ? shift : 0;
    const size_t x0 = size_t(a) * 16, n = size_t(b - a) * 16;
    for (int32_t r = 0; r < 16; ++r) {
      const int32_t y = int32_t(mby) * 16 + r;
      std::memcpy(own_y_.data() + y * row + ptrdiff_t(x0),
                  ref_y_.data() + std::clamp(y + d, 0, last_y) * row + ptrdiff_t(x0), n);
    }
    for (int32_t r = 0; r < 8; ++r) {
      const int32_t y = int32_t(mby) * 8 + r;
      uint8_t* to = own_uv_.data() + y * row + ptrdiff_t(x0);
      const uint8_t* from = ref_uv_.data() + std::clamp(y + (d >> 1), 0, last_c) * row + ptrdiff_t(x0);
      if (!(d & 1)) {
        std::memcpy(to, from, n);
        continue;
      }
      // Half way between two rows: the rounded mean, as the decoder interpolates.
      const uint8_t* below = ref_uv_.data() + std::clamp(y + (d >> 1) + 1, 0, last_c) * row + ptrdiff_t(x0);
      for (size_t x = 0; x < n; x += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x),
                         _mm_avg_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + x))));
    }
    for (uint32_t m = a; m < b; ++m) held_[size_t(mby) * mbw_ + m] = 1;
    a = b;
  }
  std::fill(plain_.begin(), plain_.end(), uint8_t{0});
}

void SparseWriter::analyse(uint32_t mbx, uint32_t mby, const Source& src, const Pred& pred, Levels& lv) const {
  const uint32_t W = src.w, H = src.h;
  // Residuals; the source beyond the picture's edge repeats its last row and column.
  // Chroma rows hold U then V, so that a row of four blocks is two of each.
  alignas(32) int16_t res_y[256];
  alignas(32) int16_t res_c[8 * 16];
  const uint32_t x0 = mbx * 16, y0 = mby * 16;
  for (uint32_t y = 0; y < 16; ++y) {
    const uint8_t* s = src.y + size_t(std::min(y0 + y, H - 1)) * W;
    const uint8_t* p = pred.y + ptrdiff_t(y) * pred.ys;
    int16_t* r = res_y + y * 16;
    if (x0 + 16 <= W)
      luma_residual(s + x0, p, r);
    else
      for (uint32_t x = 0; x < 16; ++x) r[x] = int16_t(s[std::min(x0 + x, W - 1)] - p[x]);
  }
  const uint32_t cw = W / 2, ch = H / 2, cx0 = mbx * 8, cy0 = mby * 8;
  for (uint32_t y = 0; y < 8; ++y) {
    const uint8_t* s = src.uv + size_t(std::min(cy0 + y, ch - 1)) * W;
    const uint8_t* p = pred.uv + ptrdiff_t(y) * pred.uvs;
    int16_t* u = res_c + y * 16;
    if (cx0 + 8 <= cw) {
      chroma_residual(s + 2 * cx0, p, u, u + 8);
      continue;
    }
    for (uint32_t x = 0; x < 8; ++x) {
      const uint32_t sx = std::min(cx0 + x, cw - 1);
      u[x] = int16_t(s[2 * sx] - p[2 * x]);
      u[8 + x] = int16_t(s[2 * sx + 1] - p[2 * x + 1]);
    }
  }
  const auto transform = sparse::has_avx2() ? sparse::forward_quantise_avx2 : sparse::forward_quantise_plain;

  // Luma: a row of four blocks at a time, into coding order.
  const sparse::BlockQuant* qy = &quant_[0].fq;
  const sparse::BlockQuant* const qys[4] = {qy, qy, qy, qy};
  lv.cbp = 0;
  for (int by = 0; by < 4; ++by) {
    const int first = (by / 2) * 8 + (by % 2) * 2;  // the coding index of the row's first block
    const int order[4] = {first, first + 1, first + 4, first + 5};
    sparse::FourBlocks fb{{lv.y[order[0]], lv.y[order[1]], lv.y[order[2]], lv.y[order[3]]}, {}, {}};
    transform(res_y + by * 4 * 16, 16, qys, fb);
    for (int k = 0; k < 4; ++k) {
      lv.tc_y[order[k]] = fb.nz[k];
      if (fb.nz[k]) lv.cbp |= 1u << (order[k] / 4);
    }
  }

  // Chroma: DC of each plane through the 2x2 transform, AC per 4x4 block (the level
  // quantised at each block's DC place is not used). Each half: two blocks of U, two of V.
  int32_t dc[2][4];
  bool any_dc = false, any_ac = false;
  const sparse::BlockQuant *qu = &quant_[1].fq, *qv = &quant_[2].fq;
  const sparse::BlockQuant* const qcs[4] = {qu, qu, qv, qv};
  for (int half = 0; half < 2; ++half) {
    const int b = 2 * half;
    sparse::FourBlocks fb{{lv.c[0][b], lv.c[0][b + 1], lv.c[1][b], lv.c[1][b + 1]}, {}, {}};
    transform(res_c + half * 4 * 16, 16, qcs, fb);
    for (int k = 0; k < 4; ++k) {
      const int c = k / 2, n = fb.nz[k] - (fb.lv[k][0] != 0);
      dc[c][b + k % 2] = fb.dc[k];
      lv.tc_ac[c][b + k % 2] = n;
      any_ac |= n != 0;
    }
  }
  for (int c = 0; c < 2; ++c) {
    const sparse::BlockQuant& qc = quant_[1 + c].fq;
    const int32_t* d = dc[c];
    const int32_t h[4] = {d[0] + d[1] + d[2] + d[3], d[0] - d[1] + d[2] - d[3], d[0] + d[1] - d[2] - d[3],
                          d[0] - d[1] - d[2] + d[3]};
    const int32_t bias = (1 << (qc.shift + 1)) / 6;
    for (int k = 0; k < 4; ++k) {
      const int32_t w = h[k], sg = w >> 31;
      const int32_t v = (((w ^ sg) - sg) * qc.mf[0] + bias) >> (qc.shift + 1);
      lv.dc[c][k] = int16_t((v ^ sg) - sg);
      any_dc |= lv.dc[c][k] != 0;
    }
  }
  lv.cbp_chroma = any_ac ? 2 : any_dc ? 1 : 0;
}

bool SparseWriter::put_macroblock(uint32_t mbx, uint32_t mby, const Levels& lv, int32_t mvd, const SliceParams& sp,
                                  uint32_t& skip) {
  // Counts first: neighbours within this macroblock are read from the same arrays.
  const size_t ys = size_t(mbw_) * 4, cs = size_t(mbw_) * 2;
  if (!lv.empty()) {
    nnz_set_.push_back(mby * mbw_ + mbx);
    for (int b = 0; b < 16; ++b) nnz_y_[(mby * 4 + kBlockY[b]) * ys + mbx * 4 + kBlockX[b]] = uint8_t(lv.tc_y[b]);
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 4; ++b)
        nnz_c_[c][(mby * 2 + b / 2) * cs + mbx * 2 + b % 2] = uint8_t(lv.cbp_chroma == 2 ? lv.tc_ac[c][b] : 0);
  }

  w_.ue(skip);
  skip = 0;
  w_.ue(0);  // P_L0_16x16
  w_.se(0);  // no sideways motion
  w_.se(mvd);
  w_.ue(kInterCbpCode[(lv.cbp_chroma << 4) | lv.cbp]);
  if (lv.empty()) return true;
  if (lv.cbp && sp.transform_8x8) w_.put(1, 0);
  w_.se(0);  // quantiser unchanged
  LocalBits bits(w_);
  for (int b = 0; b < 16; ++b) {
    if (!(lv.cbp & (1u << (b / 4)))) continue;
    const size_t bx = mbx * 4 + kBlockX[b], by = mby * 4 + kBlockY[b];
    const int a = bx > 0 ? nnz_y_[by * ys + bx - 1] : -1;
    const int u = by > 0 ? nnz_y_[(by - 1) * ys + bx] : -1;
    const int cls = nc_class(predict_nc(a, u));
    if (!lv.tc_y[b])
      put(bits, cavlc::kCoeffToken0[cls]);
    else if (put_block(bits, lv.y[b], kZigzag, 16, cls, zigzag_marks(lv.y[b])) < 0)
      return false;
  }
  if (lv.cbp_chroma)
    for (int c = 0; c < 2; ++c)
      if (put_block(bits, lv.dc[c], kDcScan, 4, kChromaDcClass,
                    uint32_t(lv.dc[c][0] != 0) | uint32_t(lv.dc[c][1] != 0) << 1 | uint32_t(lv.dc[c][2] != 0) << 2 |
                        uint32_t(lv.dc[c][3] != 0) << 3) < 0)
        return false;
  if (lv.cbp_chroma == 2)
    for (int c = 0; c < 2; ++c)
      for (int b = 0; b < 4; ++b) {
        const size_t bx = mbx * 2 + b % 2, by = mby * 2 + b / 2;
        const int a = bx > 0 ? nnz_c_[c][by * cs + bx - 1] : -1;
        const int u = by > 0 ? nnz_c_[c][(by - 1) * cs + bx] : -1;
        if (put_block(bits, lv.c[c][b], kZigzag + 1, 15, nc_class(predict_nc(a, u)), zigzag_marks(lv.c[c][b]) >> 1) < 0)
          return false;
      }
  return true;
}

// What the decoder makes of a macroblock: the prediction plus the scaled,
// inverse-transformed levels (none: the prediction as it is), into our copy of its picture.
void SparseWriter::reconstruct(uint32_t mbx, uint32_t mby, const Levels* lv, const Pred& pred) {
  const size_t row = size_t(mbw_) * 16;
  const uint32_t x0 = mbx * 16, y0 = mby * 16, cy0 = mby * 8;
  uint8_t* out_y = own_y_.data() + size_t(y0) * row + x0;
  uint8_t* out_uv = own_uv_.data() + size_t(cy0) * row + x0;
  held_[size_t(mby) * mbw_ + mbx] = 1;
  if (!lv) {
    for (uint32_t r = 0; r < 16; ++r) std::memcpy(out_y + r * row, pred.y + ptrdiff_t(r) * pred.ys, 16);
    for (uint32_t r = 0; r < 8; ++r) std::memcpy(out_uv + r * row, pred.uv + ptrdiff_t(r) * pred.uvs, 16);
    return;
  }
  int16_t rec[256];  // luma, then interleaved chroma: the residual the decoder adds
  if (lv->cbp) {
    const PlaneQuant& qy = quant_[0];
    int32_t d[16][16];
    dequantise_blocks(lv->y[0], qy.ls, qy.qp, d[0], 16);
    for (int b = 0; b < 16; ++b) {
      int16_t* to = rec + kBlockY[b] * 4 * 16 + kBlockX[b] * 4;
      if (lv->tc_y[b]) {
        sparse::inverse_sse2(d[b], to, 16);
        continue;
      }
      for (int r = 0; r < 4; ++r) _mm_storel_epi64(reinterpret_cast<__m128i*>(to + r * 16), _mm_setzero_si128());
    }
    add_clipped(pred.y, pred.ys, rec, out_y, ptrdiff_t(row), 16);
  } else {
    for (uint32_t r = 0; r < 16; ++r) std::memmove(out_y + r * row, pred.y + ptrdiff_t(r) * pred.ys, 16);
  }
  if (!lv->cbp_chroma) {
    for (uint32_t r = 0; r < 8; ++r) std::memmove(out_uv + r * row, pred.uv + ptrdiff_t(r) * pred.uvs, 16);
    return;
  }
  int32_t d[2][4][16];
  for (int c = 0; c < 2; ++c) {
    const PlaneQuant& qc = quant_[1 + c];
    const int16_t* v = lv->dc[c];
    const int32_t f[4] = {v[0] + v[1] + v[2] + v[3], v[0] - v[1] + v[2] - v[3], v[0] + v[1] - v[2] - v[3],
                          v[0] - v[1] - v[2] + v[3]};
    const int64_t ls = qc.ls[0];
    if (lv->cbp_chroma == 2) dequantise_blocks(lv->c[c][0], qc.ls, qc.qp, d[c][0], 4);
    for (int b = 0; b < 4; ++b) d[c][b][0] = int32_t(((f[b] * ls) << (qc.qp / 6)) >> 5);
  }
  for (int b = 0; b < 4; ++b) {
    int16_t* to = rec + (b / 2) * 4 * 16 + (b % 2) * 8;
    if (lv->cbp_chroma == 2) {
      sparse::inverse_pair_sse2(d[0][b], d[1][b], to, 16);
      continue;
    }
    // A lone DC comes back as one value everywhere in its block: (DC + 32) >> 6.
    const uint32_t u = uint16_t((d[0][b][0] + 32) >> 6), v = uint16_t((d[1][b][0] + 32) >> 6);
    for (int r = 0; r < 4; ++r)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + r * 16), _mm_set1_epi32(int32_t(u | v << 16)));
  }
  add_clipped(pred.uv, pred.uvs, rec, out_uv, ptrdiff_t(row), 8);
}

}  // namespace h264
