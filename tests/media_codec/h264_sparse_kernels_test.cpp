// The sparse writer's block arithmetic: the vector forms against the plain ones on random
// and extreme blocks, both against values worked out by hand, and the writer's whole
// stream against the one it wrote with plain arithmetic alone.
#include "media/codec/h264_sparse_kernels.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "media/codec/h264_sparse.hpp"

namespace {

using namespace h264::sparse;

// A plane's quantiser as the writer sets it up for `qp`.
BlockQuant quant_for(int qp) {
  constexpr int32_t mf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                                {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};
  BlockQuant q;
  for (int i = 0; i < 16; ++i) {
    const int r = i / 4, c = i % 4;
    const int cls = (r % 2 == 0 && c % 2 == 0) ? 0 : (r % 2 == 1 && c % 2 == 1) ? 1 : 2;
    q.mf[i] = int16_t(mf[qp % 6][cls]);
  }
  q.shift = 15 + qp / 6;
  q.bias = (1 << q.shift) / 6;
  return q;
}

struct Forward {
  int16_t lv[4][16];
  FourBlocks fb{{lv[0], lv[1], lv[2], lv[3]}, {}, {}};
};

// Four rows of 16 residuals (four blocks side by side), in rows of 24 values.
using Rows = std::vector<int16_t>;
constexpr ptrdiff_t kStride = 24;

void expect_same(const Forward& a, const Forward& b, const char* what) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(0, std::memcmp(a.lv[k], b.lv[k], sizeof a.lv[k])) << what << ", block " << k;
    EXPECT_EQ(a.fb.dc[k], b.fb.dc[k]) << what << ", block " << k;
    EXPECT_EQ(a.fb.nz[k], b.fb.nz[k]) << what << ", block " << k;
  }
}

TEST(SparseKernels, VectorForwardQuantisationMatchesThePlainOneOnEveryKindOfBlock) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 rng(72);
  std::uniform_int_distribution<int> any(-255, 255), sign(0, 1);
  auto fill = [&](auto f) {
    Rows r(4 * kStride, 0);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 16; ++x) r[y * kStride + x] = int16_t(f(x, y));
    return r;
  };
  struct Case {
    const char* name;
    Rows rows;
  };
  std::vector<Case> cases = {
      {"all zero", fill([](int, int) { return 0; })},
      {"all +255", fill([](int, int) { return 255; })},
      {"all -255", fill([](int, int) { return -255; })},
      // The largest coefficients a residual can give: signs following the
      // transform's rows.
      {"checkerboard", fill([](int x, int y) { return ((x + y) & 1) ? -255 : 255; })},
      {"extreme pattern",
       fill([](int x, int y) { return (x % 4 == 1 || x % 4 == 2) == (y % 4 == 0 || y % 4 == 3) ? 255 : -255; })},
      {"one value", fill([](int x, int y) { return x == 5 && y == 2 ? -1 : 0; })},
  };
  for (int i = 0; i < 400; ++i) {
    const int kind = i % 4;
    cases.push_back({"random", fill([&](int, int) {
                       switch (kind) {
                         case 0:
                           return any(rng);
                         case 1:
                           return sign(rng) ? 255 : -255;
                         case 2:
                           return any(rng) / 32;  // mostly small levels and zeros
                         default:
                           return any(rng) / 128;
                       }
                     })});
  }
  const int qps[] = {0, 1, 5, 12, 26, 29, 39, 51};
  for (const Case& c : cases)
    for (int qp : qps) {
      const BlockQuant a = quant_for(qp), b = quant_for((qp + 7) % 52);
      const BlockQuant* const q[4] = {&a, &a, &b, &b};  // two planes, as chroma uses it
      Forward plain, fast;
      forward_quantise_plain(c.rows.data(), kStride, q, plain.fb);
      forward_quantise_avx2(c.rows.data(), kStride, q, fast.fb);
      expect_same(plain, fast, c.name);
      if (::testing::Test::HasFailure()) return;
    }
}

TEST(SparseKernels, ForwardQuantisationGivesTheWorkedOutLevels) {
  // A flat residual of 1 is a DC of 16 and nothing else: at QP 0 (16 * 13107 +
  // 5461) >> 15 = 6. A flat -255 is a DC of -4080: at QP 28 (4080 * 8192 +
  // 87381) >> 19 = 63, negative.
  Rows r(4 * kStride, 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 16; ++x)
      r[y * kStride + x] = int16_t(x < 4 ? 1 : x < 8 ? -255 : x < 12 ? 0 : (x == 12 && y == 0));
  const BlockQuant q0 = quant_for(0), q28 = quant_for(28);
  const BlockQuant* const q[4] = {&q0, &q28, &q0, &q0};
  auto check = [&](auto kernel, const char* name) {
    Forward f;
    kernel(r.data(), kStride, q, f.fb);
    EXPECT_EQ(f.lv[0][0], 6) << name;
    EXPECT_EQ(f.lv[1][0], -63) << name;
    EXPECT_EQ(f.fb.dc[0], 16) << name;
    EXPECT_EQ(f.fb.dc[1], -4080) << name;
    EXPECT_EQ(f.fb.nz[0], 1) << name;
    EXPECT_EQ(f.fb.nz[1], 1) << name;
    EXPECT_EQ(f.fb.nz[2], 0) << name;
    // A single 1 in a corner spreads over the coefficients (at most 4), none of
    // them large enough to keep a level even at QP 0: (4 * 5243 + 5461) >> 15 =
    // 0.
    EXPECT_EQ(f.fb.dc[3], 1) << name;
    EXPECT_EQ(f.fb.nz[3], 0) << name;
  };
  check(forward_quantise_plain, "plain");
  if (has_avx2()) check(forward_quantise_avx2, "avx2");
}

TEST(SparseKernels, VectorInverseTransformMatchesThePlainOneAndKeeps16Bits) {
  std::mt19937 rng(6);
  std::vector<std::vector<int32_t>> blocks = {
      std::vector<int32_t>(16, 0),
      std::vector<int32_t>(16, 1 << 20),
      std::vector<int32_t>(16, -(1 << 20)),
      {64 * 40000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // beyond 16 bits: kept to the low ones
      {-3, -1, 1, 3, -5, 7, -7, 5, 1, 1, -1, -1, 33, -31, 31, -33},  // odd values: the halvings round down
  };
  for (int i = 0; i < 500; ++i) {
    std::vector<int32_t> b(16);
    const int range = i % 2 ? 4000 : 600000;  // scaled levels of fine and coarse quantisers
    std::uniform_int_distribution<int32_t> v(-range, range), zero(0, 3);
    for (auto& x : b) x = zero(rng) ? v(rng) : 0;
    blocks.push_back(b);
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const int32_t* u = blocks[i].data();
    const int32_t* v = blocks[(i + 1) % blocks.size()].data();
    int16_t plain[4 * 20], fast[4 * 20];
    std::memset(plain, 0x5a, sizeof plain);
    std::memset(fast, 0x5a, sizeof fast);
    inverse_plain(u, plain, 20, 1);
    inverse_sse2(u, fast, 20);
    ASSERT_EQ(0, std::memcmp(plain, fast, sizeof plain)) << "block " << i;
    inverse_plain(u, plain, 20, 2);
    inverse_plain(v, plain + 1, 20, 2);
    inverse_pair_sse2(u, v, fast, 20);
    ASSERT_EQ(0, std::memcmp(plain, fast, sizeof plain)) << "pair " << i;
  }
  // A DC of 64 is a residual of 1 everywhere; 64 * 40000 wraps to 40000 -
  // 65536.
  int16_t out[16];
  inverse_sse2(blocks[0].data(), out, 4);
  for (int16_t x : out) EXPECT_EQ(x, 0);
  const int32_t dc[16] = {64};
  inverse_sse2(dc, out, 4);
  for (int16_t x : out) EXPECT_EQ(x, 1);
  inverse_sse2(blocks[3].data(), out, 4);
  for (int16_t x : out) EXPECT_EQ(x, 40000 - 65536);
}

// Pictures full of large residuals at four quantisers, the chroma planes quantised apart:
// the stream is byte for byte the one the writer made before its arithmetic ran on
// vectors (its hash taken from that writer).
TEST(SparseKernels, TheWritersStreamIsTheOneItsPlainArithmeticWrote) {
  const uint32_t W = 640, H = 360, mbw = 40, mbh = 23;
  std::vector<uint8_t> base(size_t(mbw) * 16 * mbh * 16 * 3 / 2, 128);
  std::vector<std::vector<uint8_t>> pics;
  std::mt19937 rng(1);
  for (uint32_t f = 0; f < 8; ++f) {
    std::vector<uint8_t> p(W * H * 3 / 2);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        const uint32_t a = (x + 5 * f) % 64, b = (y + 3 * f) % 48;
        p[y * W + x] =
            uint8_t(((a * b) >> 2) + ((x ^ y) & 15) + (rng() % 9) + ((x / 97 + y / 61 + f) % 3 == 0 ? 120 : 0));
      }
    for (uint32_t i = W * H; i < p.size(); ++i) p[i] = uint8_t(96 + ((i + 13 * f) % 40) + rng() % 5);
    pics.push_back(p);
  }
  h264::SparseWriter w;
  w.rebase(base.data(), mbw * 16, base.data() + size_t(mbw) * 16 * mbh * 16, mbw * 16, mbw, mbh);
  h264::SliceParams sp;
  sp.mb_width = mbw;
  sp.mb_height = mbh;
  sp.deblocking_control = true;
  sp.cb_qp_offset = 2;
  sp.cr_qp_offset = -3;
  const h264::OwnHead head;
  const std::vector<uint8_t> changed(mbw * mbh, 1);
  std::vector<uint8_t> out;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a-like over every byte of every picture
  for (int i = 0; i < 24; ++i) {
    out.clear();
    const h264::SparsePicture pic{pics[size_t(i) % 8], W, H, changed, 20 + uint32_t(i % 4) * 6};
    ASSERT_TRUE(w.write(sp, head, pic, out)) << "picture " << i;
    for (uint8_t c : out) hash = hash * 1099511628211ull ^ c;
  }
  EXPECT_EQ(hash, 0xdf7196f1c0d95ac8ull);
}

}  // namespace
