// The encoder's stream with pictures of our own between x264's, decoded as the viewer
// decodes it, against the pictures it was made of.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "media/codec/colour_convert.hpp"
#include "media/codec/h264_bits.hpp"
#include "media/codec/h264_decoder.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_stream.hpp"
#include "media/codec/h264_x264.hpp"
#include "media/codec/scroll_detect.hpp"
#include "security/h264_units.hpp"
#include "tests/media_codec/h264_test_util.hpp"

namespace {

using h264::H264Decoder;
using h264::H264Encoder;

// libavcodec's complaints about the stream (warnings and worse), kept for the test.
std::mutex g_log_mutex;
std::string g_av_log;

void keep_av_log(void*, int level, const char* fmt, va_list args) {
  if (level > AV_LOG_WARNING) return;
  std::string line(512, '\0');
  const int n = std::vsnprintf(line.data(), line.size(), fmt, args);
  line.resize(size_t(std::clamp(n, 0, 511)));
  std::lock_guard lock(g_log_mutex);
  g_av_log += line;
}

// A page of dark "glyphs" on a light background, in NV12.
std::vector<uint8_t> page(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> p = h264_test::uniform_nv12(w, h, 235, 128, 128);
  std::mt19937 rng(seed);
  for (uint32_t y = 2; y + 10 < h; y += 20)
    for (uint32_t x = 2; x + 7 < w; x += 8) {
      if (rng() % 3 != 0) continue;
      const uint32_t bits = rng();
      for (uint32_t r = 0; r < 9; ++r)
        for (uint32_t c = 0; c < 6; ++c)
          if ((bits >> ((r * 6 + c) % 32)) & 1) p[size_t(y + r) * w + x + c] = 30;
    }
  return p;
}

// Types a word at (x, y): glyphs of one colour, so chroma changes too.
void type_word(std::vector<uint8_t>& p, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t seed) {
  std::mt19937 rng(seed);
  const uint8_t u = uint8_t(60 + rng() % 140), v = uint8_t(60 + rng() % 140);
  for (uint32_t g = 0; g < 5; ++g) {
    const uint32_t bits = rng();
    for (uint32_t r = 0; r < 9; ++r)
      for (uint32_t c = 0; c < 6; ++c) {
        const uint32_t px = x + g * 8 + c, py = y + r;
        if (px >= w || py >= h || !((bits >> ((r * 6 + c) % 32)) & 1)) continue;
        p[size_t(py) * w + px] = 40;
        const size_t uv = size_t(w) * h + size_t(py / 2) * w + px / 2 * 2;
        p[uv] = u;
        p[uv + 1] = v;
      }
  }
}

// Noise in a rectangle: large residuals with many coefficients a block.
void noise(std::vector<uint8_t>& p, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t cw, uint32_t ch,
           uint32_t seed) {
  std::mt19937 rng(seed);
  for (uint32_t r = y; r < std::min(h, y + ch); ++r)
    for (uint32_t c = x; c < std::min(w, x + cw); ++c) {
      p[size_t(r) * w + c] = uint8_t(rng());
      p[size_t(w) * h + size_t(r / 2) * w + c / 2 * 2 + (c % 2)] = uint8_t(rng());
    }
}

// Per macroblock: non-zero where `now` equals `before` (luma and chroma).
std::vector<uint8_t> unchanged_marks(const std::vector<uint8_t>& before, const std::vector<uint8_t>& now, uint32_t w,
                                     uint32_t h) {
  const uint32_t mbw = (w + 15) / 16, mbh = (h + 15) / 16;
  std::vector<uint8_t> marks(size_t(mbw) * mbh, 1);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x, uv = size_t(w) * h + size_t(y / 2) * w + x;
      if (before[i] != now[i] || before[uv] != now[uv]) marks[size_t(y / 16) * mbw + x / 16] = 0;
    }
  return marks;
}

// Mean absolute error per channel of the decoded picture (RGB, as shown) against the source.
std::array<double, 3> picture_error(const H264Decoder& d, const std::vector<uint8_t>& src, uint32_t w, uint32_t h) {
  std::vector<uint8_t> shown, want;
  EXPECT_TRUE(h264::nv12_to_rgba(d.picture, w, h, d.stride, d.height, shown));
  EXPECT_TRUE(h264::nv12_to_rgba(src, w, h, w, h, want));
  std::array<double, 3> sum{};
  for (size_t i = 0; i + 3 < shown.size() && i + 3 < want.size(); i += 4)
    for (int c = 0; c < 3; ++c) sum[c] += std::abs(int(shown[i + c]) - int(want[i + c]));
  for (double& s : sum) s /= double(w) * h;
  return sum;
}

// Largest mean absolute error of one macroblock (luma, either chroma) among those flagged
// in `which`; and whether every other macroblock equals `reference` exactly.
struct MacroblockCheck {
  double worst_changed = 0;
  bool others_kept = true;
};

MacroblockCheck check_macroblocks(const H264Decoder& d, const std::vector<uint8_t>& src,
                                  const std::vector<uint8_t>& reference, const std::vector<uint8_t>& which, uint32_t w,
                                  uint32_t h) {
  MacroblockCheck out;
  const uint32_t mbw = (w + 15) / 16, mbh = (h + 15) / 16;
  const size_t chroma = size_t(d.stride) * d.height, src_chroma = size_t(w) * h;
  for (uint32_t my = 0; my < mbh; ++my)
    for (uint32_t mx = 0; mx < mbw; ++mx) {
      double sum[3] = {0, 0, 0};
      uint32_t n = 0;
      bool same = true;
      for (uint32_t y = my * 16; y < std::min(h, my * 16 + 16); ++y)
        for (uint32_t x = mx * 16; x < std::min(w, mx * 16 + 16); ++x) {
          const size_t i = size_t(y) * d.stride + x, uv = chroma + size_t(y / 2) * d.stride + x / 2 * 2;
          const size_t si = size_t(y) * w + x, suv = src_chroma + size_t(y / 2) * w + x / 2 * 2;
          sum[0] += std::abs(int(d.picture[i]) - int(src[si]));
          sum[1] += std::abs(int(d.picture[uv]) - int(src[suv]));
          sum[2] += std::abs(int(d.picture[uv + 1]) - int(src[suv + 1]));
          ++n;
          same &= d.picture[i] == reference[i] && d.picture[uv] == reference[uv] && d.picture[uv + 1] == reference[uv + 1];
        }
      if (which[size_t(my) * mbw + mx])
        for (double v : sum) out.worst_changed = std::max(out.worst_changed, v / n);
      else
        out.others_kept &= same;
    }
  return out;
}

// The decoded picture against an NV12 picture of the visible size, to the byte.
bool same_picture(const H264Decoder& d, const std::vector<uint8_t>& nv12, uint32_t w, uint32_t h) {
  const size_t chroma = size_t(d.stride) * d.height;
  for (uint32_t y = 0; y < h; ++y)
    if (std::memcmp(&d.picture[size_t(y) * d.stride], &nv12[size_t(y) * w], w) != 0) return false;
  for (uint32_t y = 0; y < h / 2; ++y)
    if (std::memcmp(&d.picture[chroma + size_t(y) * d.stride], &nv12[size_t(w) * h + size_t(y) * w], w) != 0)
      return false;
  return true;
}

struct SliceHead {
  bool ref = false, idr = false;
  bool own = false;  // marks itself long-term: a picture of ours
  uint32_t frame_num = 0, poc_lsb = 0;
};

// The stream's order rules, read from each access unit's first slice: picture order type
// 0, counts rising within a keyframe's span, frame numbers as the standard wants them,
// room for two reference frames; which pictures mark themselves long-term (ours).
class StreamRules {
 public:
  void check(std::span<const uint8_t> au) {
    for (const auto& u : meete2e::split_nal_units(au)) {
      if (u.header >= u.end) continue;
      const std::span<const uint8_t> unit = au.subspan(u.header, u.end - u.header);
      const uint8_t type = unit[0] & 0x1f;
      const std::vector<uint8_t> rbsp = meete2e::remove_emulation_prevention(unit.subspan(1));
      h264::BitReader r(rbsp);
      if (type == 7) {
        const uint32_t profile = r.u(8);
        r.u(16);
        r.ue();
        if (profile >= 100) {
          r.ue(), r.ue(), r.ue(), r.u(1);
          ASSERT_EQ(r.u(1), 0u);
        }
        log2_frame_num_ = r.ue() + 4;
        ASSERT_EQ(r.ue(), 0u) << "picture order type";
        log2_poc_ = r.ue() + 4;
        EXPECT_EQ(r.ue(), 2u) << "reference frames";
      }
      if (type != 1 && type != 5) continue;
      SliceHead s;
      s.ref = (unit[0] & 0x60) != 0;
      s.idr = type == 5;
      if (r.ue() != 0) continue;  // not a picture's first slice
      r.ue(), r.ue();
      s.frame_num = r.u(log2_frame_num_);
      if (s.idr) r.ue();
      s.poc_lsb = r.u(log2_poc_);
      if (!s.idr) {
        if (r.u(1)) r.ue();  // reference count
        if (r.u(1))          // list modification
          for (uint32_t idc = 0; (idc = r.ue()) != 3 && !r.failed();) r.ue();
        if (s.ref && r.u(1))  // marking operations
          for (uint32_t op = 0; (op = r.ue()) != 0 && !r.failed();) {
            s.own |= op == 6;
            if (op != 5) r.ue();
          }
      }
      const uint32_t max_frame_num = 1u << log2_frame_num_;
      if (s.idr) {
        EXPECT_EQ(s.frame_num, 0u);
      } else {
        EXPECT_GT(s.poc_lsb, last_poc_) << "order counts rise";
        EXPECT_EQ(s.frame_num, (last_ref_frame_num_ + 1) % max_frame_num) << "frame number after the last reference";
        if (!last_was_ref_ && s.ref) {
          EXPECT_EQ(s.frame_num, last_frame_num_);
        }
      }
      last_poc_ = s.poc_lsb;
      last_frame_num_ = s.frame_num;
      last_was_ref_ = s.ref;
      if (s.ref) last_ref_frame_num_ = s.frame_num;
      heads.push_back(s);
      return;
    }
    ADD_FAILURE() << "access unit without a slice";
  }
  std::vector<SliceHead> heads;

 private:
  uint32_t log2_frame_num_ = 4, log2_poc_ = 4, last_poc_ = 0, last_frame_num_ = 0, last_ref_frame_num_ = 0;
  bool last_was_ref_ = true;
};

class SparseStream : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_log_mutex);
    g_av_log.clear();
    av_log_set_callback(keep_av_log);
  }
  void TearDown() override { av_log_set_callback(av_log_default_callback); }
  h264_test::LogDir logs;
};

// One step of a session: what the screen did and what the stream must have made of it.
enum class Step { Type, Noise, Key, Big, Whole, Still };

TEST_P(SparseStream, MixedStreamDecodesToTheSourcePictures) {
  const auto [w, h] = GetParam();
  auto enc = H264Encoder::open(w, h, 30, 12'000'000);
  ASSERT_TRUE(enc) << enc.error().text();
  auto dec = H264Decoder::open(w, h, true);
  ASSERT_TRUE(dec) << dec.error().text();
  StreamRules rules;

  // Typing along the lines, a burst of noise, a large change, a keyframe request
  // mid-stream with a large change and typing after it, a change of every macroblock, a still picture; words reach the right and
  // bottom edges, where the macroblocks stick out of the picture.
  std::vector<Step> steps;
  for (int i = 0; i < 12; ++i) steps.push_back(Step::Type);
  steps.push_back(Step::Noise);
  for (int i = 0; i < 4; ++i) steps.push_back(Step::Type);
  steps.push_back(Step::Big);  // x264 after a run of ours: what they changed it codes anew
  for (int i = 0; i < 2; ++i) steps.push_back(Step::Type);
  steps.push_back(Step::Key);
  steps.push_back(Step::Big);  // x264 twice after the keyframe: ours then drop the older
  for (int i = 0; i < 10; ++i) steps.push_back(Step::Type);
  steps.push_back(Step::Whole);
  for (int i = 0; i < 6; ++i) steps.push_back(Step::Type);
  steps.push_back(Step::Still);

  std::vector<uint8_t> screen = page(w, h, 1), before;
  std::vector<uint8_t> previous;  // the decoded picture before
  std::vector<uint8_t> held;
  uint32_t own_after_key = 0, word = 0;
  bool after_key = false;
  for (size_t n = 0; n <= steps.size(); ++n) {
    const Step step = n == 0 ? Step::Still : steps[n - 1];
    before = screen;
    const uint32_t x = (word * 37) % w, y = (word * 29) % h;
    if (step == Step::Type) type_word(screen, w, h, x, y, ++word);
    if (step == Step::Noise) noise(screen, w, h, w / 3, h / 3, 24, 20, word);
    if (step == Step::Whole) screen = page(w, h, 99);
    if (step == Step::Big)  // the upper half inverted
      for (size_t i = 0; i < size_t(w) * (h / 2); ++i) screen[i] = uint8_t(255 - screen[i]);
    if (step == Step::Key) {
      enc->force_keyframe();
      type_word(screen, w, h, x, y, ++word);
    }
    auto marks = n == 0 ? std::vector<uint8_t>{} : unchanged_marks(before, screen, w, h);
    auto packets = enc->encode_nv12(screen, marks);
    ASSERT_TRUE(packets) << packets.error().text();
    ASSERT_EQ(packets->size(), 1u);
    const auto& au = packets->front().data;
    rules.check(au);
    ASSERT_FALSE(rules.heads.empty());
    const SliceHead& head = rules.heads.back();
    if (step == Step::Key) {
      EXPECT_TRUE(head.idr) << "picture " << n;
      after_key = true;
    } else if (after_key && head.own) {
      ++own_after_key;
    }
    EXPECT_TRUE(head.ref) << "picture " << n;
    if (step == Step::Whole || step == Step::Big) {
      EXPECT_FALSE(head.own) << "a largely changed screen goes to x264";
    }

    auto got = h264::process_input(*dec, au);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got) << "picture " << n;
    const auto err = picture_error(*dec, screen, w, h);
    // What the encoder predicts its next pictures from is what the decoder holds.
    ASSERT_TRUE(enc->held_picture(held));
    EXPECT_TRUE(same_picture(*dec, held, w, h)) << "picture " << n;
    if (head.own) {
      // Ours: the macroblocks changed since the picture before are coded, the others are
      // that picture's to the byte.
      std::vector<uint8_t> changed(marks.size());
      for (size_t i = 0; i < marks.size(); ++i) changed[i] = uint8_t(marks[i] == 0);
      const auto mb = check_macroblocks(*dec, screen, previous, changed, w, h);
      EXPECT_TRUE(mb.others_kept) << "picture " << n;
      EXPECT_LT(mb.worst_changed, 6.0) << "picture " << n;
    }
    previous = dec->picture;
    for (int c = 0; c < 3; ++c) EXPECT_LT(err[c], 3.0) << "picture " << n << " channel " << c;
  }
  size_t own = 0;
  for (const auto& s : rules.heads) own += s.own;
  EXPECT_GE(own, steps.size() / 2) << "most typing pictures are our own";
  EXPECT_GT(own_after_key, 0u) << "pictures of our own follow a keyframe";
  std::lock_guard lock(g_log_mutex);
  EXPECT_EQ(g_av_log, "");
}

// The page scrolled by `k` rows (up for k > 0): rows that come in are another page's,
// the scroll bar (the last `bar` columns) stays. Chroma follows the luma rows as a
// converter's would only where it is flat: an odd shift takes the chroma row above.
void scroll(std::vector<uint8_t>& p, uint32_t w, uint32_t h, int32_t k, uint32_t bar, uint32_t seed) {
  const std::vector<uint8_t> old = p, fresh = page(w, h, seed);
  const size_t luma = size_t(w) * h;
  for (int32_t y = 0; y < int32_t(h); ++y) {
    const int32_t from = y + k;
    const uint8_t* row = from >= 0 && from < int32_t(h) ? &old[size_t(from) * w] : &fresh[size_t(y) * w];
    std::memcpy(&p[size_t(y) * w], row, w - bar);
  }
  for (int32_t y = 0; y < int32_t(h / 2); ++y) {
    const int32_t from = y + (k >> 1);
    const uint8_t* row =
        from >= 0 && from < int32_t(h / 2) ? &old[luma + size_t(from) * w] : &fresh[luma + size_t(y) * w];
    std::memcpy(&p[luma + size_t(y) * w], row, w - bar);
  }
}

// A scrolling page between typing and x264's pictures: every scroll by a distance the
// stream's motion reaches is a picture of ours, small beside a keyframe, and each decodes
// to what the encoder holds and close to the source; coloured words scrolled by an odd
// distance (their chroma between two rows) are coded, not left as moved. The same when
// the encoder reads the picture before where the caller keeps it (that one is spoilt
// once the next picture is encoded, as a reused buffer would be).
TEST_P(SparseStream, ScrolledPagesAreOursAndDecodeToTheSource) {
  const auto [w, h] = GetParam();
  for (const bool stay : {false, true}) {
    SCOPED_TRACE(stay ? "pictures stay with the caller" : "the encoder keeps a copy");
    auto enc = H264Encoder::open(w, h, 30, 12'000'000);
    ASSERT_TRUE(enc) << enc.error().text();
    auto dec = H264Decoder::open(w, h, true);
    ASSERT_TRUE(dec) << dec.error().text();
    StreamRules rules;
    constexpr int32_t kBig = 1000;  // an x264 picture: the upper half inverted
    constexpr int32_t kType = 0;
    constexpr int32_t kKey = 2000;  // a keyframe asked for, of a page scrolled by 15
    const int32_t steps[] = {kType, 15, 15, 15, 15, kType, kType, 16, 16, -15, -15,
                             1,     2,  kBig, 15, 15, kType, -32,  15, kKey, 15, 15};
    if (stay) enc->inputs_stay(true);
    const uint32_t bar = w % 16 ? w % 16 : 16;
    std::vector<uint8_t> screen = page(w, h, 1), before, held;
    std::vector<uint8_t> given[2];  // stay: the picture encoded last and the one before it
    for (uint32_t i = 0; i < 6; ++i) type_word(screen, w, h, (i * 53) % w, (i * 41) % h, 100 + i);
    size_t key_bytes = 0;
    uint32_t word = 0;
    for (size_t n = 0; n <= std::size(steps); ++n) {
      const int32_t step = n == 0 ? kType : steps[n - 1];
      before = screen;
      if (step == kType) {
        ++word;
        type_word(screen, w, h, (word * 37) % w, (word * 29) % h, word);
      }
      if (step == kBig)
        for (size_t i = 0; i < size_t(w) * (h / 2); ++i) screen[i] = uint8_t(255 - screen[i]);
      if (step == kKey) {
        enc->force_keyframe();
        scroll(screen, w, h, 15, bar, 7 + uint32_t(n));
      } else if (step != kType && step != kBig) {
        scroll(screen, w, h, step, bar, 7 + uint32_t(n));
      }
      auto marks = n == 0 ? std::vector<uint8_t>{} : unchanged_marks(before, screen, w, h);
      given[n % 2] = screen;
      auto packets = enc->encode_nv12(stay ? given[n % 2] : screen, marks);
      if (stay) std::fill(given[(n + 1) % 2].begin(), given[(n + 1) % 2].end(), uint8_t(n * 7));
      ASSERT_TRUE(packets) << packets.error().text();
      ASSERT_EQ(packets->size(), 1u);
      const auto& au = packets->front().data;
      if (n == 0) key_bytes = au.size();
      rules.check(au);
      ASSERT_FALSE(rules.heads.empty());
      const SliceHead& head = rules.heads.back();
      if (step != kType && step != kBig && step != kKey && w >= 640) {
        EXPECT_TRUE(head.own) << "picture " << n;
        EXPECT_LT(au.size() * 4, key_bytes) << "picture " << n;
      }
      if (step == kBig || step == kKey) {
        EXPECT_FALSE(head.own);
      }
      if (step == kKey) {
        EXPECT_TRUE(head.idr);
      }
      auto got = h264::process_input(*dec, au);
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_TRUE(*got) << "picture " << n;
      ASSERT_TRUE(enc->held_picture(held));
      EXPECT_TRUE(same_picture(*dec, held, w, h)) << "picture " << n;
      const auto err = picture_error(*dec, screen, w, h);
      for (int c = 0; c < 3; ++c) EXPECT_LT(err[c], 3.0) << "picture " << n << " channel " << c;
      // No macroblock is far from the source, however small: a coloured word left as
      // moved would be.
      const std::vector<uint8_t> every(size_t((w + 15) / 16) * ((h + 15) / 16), 1);
      EXPECT_LT(check_macroblocks(*dec, screen, dec->picture, every, w, h).worst_changed, 6.0) << "picture " << n;
    }
  }
  std::lock_guard lock(g_log_mutex);
  EXPECT_EQ(g_av_log, "");
}

// 1080 and 120 rows: the last macroblock row sticks out; 200 and 1366 columns: the last
// column does too.
INSTANTIATE_TEST_SUITE_P(Sizes, SparseStream,
                         ::testing::Values(std::pair{1920u, 1080u}, std::pair{200u, 120u}, std::pair{1366u, 768u}));

}  // namespace

namespace {

// The distance a page moved, with a fixed scroll bar and rows coming in at the edge;
// none where nothing moved, on a blank page, or beyond the reach asked for.
TEST(ShiftFinder, FindsTheDistanceAPageMoved) {
  const uint32_t w = 640, h = 360;
  struct Case {
    int32_t shift, reach, want;
  } cases[] = {{15, 100, 15}, {-15, 100, -15}, {1, 100, 1}, {16, 100, 16}, {-100, 100, -100}, {40, 30, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> before = page(w, h, 3), now = before;
    scroll(now, w, h, c.shift, 24, 4);
    h264::ShiftFinder f;
    EXPECT_EQ(f.find(before.data(), now.data(), w, h, c.reach), c.want) << c.shift;
    // The next picture against this one, from the hashes kept.
    std::vector<uint8_t> next = now;
    scroll(next, w, h, c.shift, 24, 5);
    EXPECT_EQ(f.find(now.data(), next.data(), w, h, c.reach), c.want) << c.shift << " again";
  }
  h264::ShiftFinder f;
  const std::vector<uint8_t> a = page(w, h, 8), b = page(w, h, 9);
  const std::vector<uint8_t> blank = h264_test::uniform_nv12(w, h, 235, 128, 128);
  EXPECT_EQ(f.find(a.data(), b.data(), w, h, 200), 0) << "another page";
  f.forget();
  EXPECT_EQ(f.find(a.data(), a.data(), w, h, 200), 0) << "the same page";
  f.forget();
  EXPECT_EQ(f.find(blank.data(), blank.data(), w, h, 200), 0) << "a blank page";
}

// x264 with CABAC (and its deblocking) through the rewriter: the slices keep their byte
// alignment, so each decodes to x264's own reconstruction; our pictures stay out (their
// syntax is CAVLC only).
TEST(StreamRewriter, CabacSlicesDecodeAsX264ReconstructedThem) {
  const uint32_t w = 200, h = 120;
  h264::EncoderSettings s;
  s.width = w;
  s.height = h;
  s.fps = 30;
  auto p = h264::x264_params(s);
  ASSERT_TRUE(p);
  ASSERT_EQ(x264_param_default_preset(&*p, "superfast", "zerolatency"), 0);
  p->i_log_level = X264_LOG_NONE;
  p->i_csp = X264_CSP_NV12;
  p->i_width = int(w);
  p->i_height = int(h);
  p->b_repeat_headers = 1;
  p->b_annexb = 1;
  p->i_threads = 1;
  p->rc.i_rc_method = X264_RC_CQP;
  p->rc.i_qp_constant = 30;
  ASSERT_EQ(x264_param_apply_profile(&*p, "high"), 0);
  ASSERT_TRUE(p->b_cabac);
  x264_t* enc = x264_encoder_open(&*p);
  ASSERT_NE(enc, nullptr);
  auto dec = H264Decoder::open(w, h, true);
  ASSERT_TRUE(dec);
  {
    std::lock_guard lock(g_log_mutex);
    g_av_log.clear();
  }
  av_log_set_callback(keep_av_log);
  h264::StreamRewriter rw;
  std::vector<uint8_t> out, shown;
  for (uint32_t t = 0; t < 24; ++t) {
    std::vector<uint8_t> pic = h264_test::moving_nv12(w, h, t);
    x264_picture_t in, rec;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.i_stride[0] = in.img.i_stride[1] = int(w);
    in.img.plane[0] = pic.data();
    in.img.plane[1] = pic.data() + size_t(w) * h;
    in.i_pts = t;
    in.i_type = t == 12 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(enc, &nals, &count, &in, &rec);
    ASSERT_GT(size, 0);
    ASSERT_TRUE(rw.rewrite({nals[0].p_payload, size_t(size)}, out));
    EXPECT_FALSE(rw.ready());
    auto got = h264::process_input(*dec, out);
    ASSERT_TRUE(got && *got) << "picture " << t;
    shown.resize(size_t(w) * h * 3 / 2);
    for (uint32_t y = 0; y < h; ++y) std::memcpy(&shown[size_t(y) * w], rec.img.plane[0] + y * rec.img.i_stride[0], w);
    for (uint32_t y = 0; y < h / 2; ++y)
      std::memcpy(&shown[size_t(w) * h + size_t(y) * w], rec.img.plane[1] + y * rec.img.i_stride[1], w);
    EXPECT_TRUE(same_picture(*dec, shown, w, h)) << "picture " << t;
  }
  x264_encoder_close(enc);
  av_log_set_callback(av_log_default_callback);
  std::lock_guard lock(g_log_mutex);
  EXPECT_EQ(g_av_log, "");
}

}  // namespace

namespace {

// Widths 0..32 in an order that puts the writer's pending bits on every offset, then
// Exp-Golomb codes and copies of a known payload from aligned and unaligned offsets:
// read back, every field is what was written.
TEST(BitWriter, FieldsOfEveryWidthAndCopiedBitsReadBack) {
  h264::BitWriter w;
  std::vector<std::pair<uint32_t, uint32_t>> fields;
  uint32_t v = 0x9E3779B9u;
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t bits = (i * 7) % 33;
    v = v * 1664525u + 1013904223u;
    const uint32_t value = bits == 32 ? v : v & ((1u << bits) - 1);
    fields.push_back({bits, value});
    w.put(bits, value);
  }
  const uint32_t ues[] = {0, 1, 2, 3, 254, 65534, 65535, 1u << 20, 0xFFFFFFFEu};
  const int32_t ses[] = {0, 1, -1, 2, -2, 40000, -40000, (1 << 30) - 1, -(1 << 30)};
  for (uint32_t u : ues) w.ue(u);
  for (int32_t s : ses) w.se(s);
  const std::vector<uint8_t> payload = {0xA5, 0x3C, 0xFF, 0x00, 0x81, 0x7E, 0x12, 0x34};
  const uint64_t copy_at = w.bit_count();
  h264::copy_bits(w, payload, 3, 61);  // the writer is not aligned here
  w.put(uint32_t(8 - w.bit_count() % 8) % 8, 0);
  ASSERT_TRUE(w.aligned());
  h264::copy_bits(w, payload, 8, 64);  // whole bytes onto an aligned writer
  w.trailing();
  const uint64_t total = w.bit_count();
  std::vector<uint8_t> bytes = w.data();
  ASSERT_EQ(bytes.size() * 8, total);

  h264::BitReader r(bytes);
  for (const auto& [bits, value] : fields) ASSERT_EQ(r.u(bits), value) << bits << " bits";
  for (uint32_t u : ues) EXPECT_EQ(r.ue(), u);
  for (int32_t s : ses) EXPECT_EQ(r.se(), s);
  ASSERT_EQ(r.pos(), copy_at);
  auto bit_of = [&](uint64_t i) { return uint32_t(payload[i / 8] >> (7 - i % 8)) & 1; };
  for (uint64_t i = 3; i < 61; ++i) ASSERT_EQ(r.u(1), bit_of(i)) << "bit " << i;
  r.u(uint32_t(8 - r.pos() % 8) % 8);
  for (size_t i = 1; i < payload.size(); ++i) EXPECT_EQ(r.u(8), payload[i]);
  EXPECT_EQ(r.u(1), 1u);  // the stop bit
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(total - r.pos(), uint64_t(8 - r.pos() % 8) % 8);  // zeros up to the byte's end
}

}  // namespace
