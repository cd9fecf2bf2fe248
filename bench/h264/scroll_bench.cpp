// A 1080p text page scrolling 15 rows a picture (new lines coming in at the bottom, a
// fixed scroll bar): our encoder with the capture's marks against bare libx264 with the
// same settings and the wide search that finds such a move. Time and bytes per picture,
// the ratio beside its target (at most x264's time).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/codec/bench_util.hpp"
#include "media/codec/h264_encoder.hpp"
#include "media/codec/h264_x264.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080, kLine = 15, kBar = 16;
constexpr int kPictures = 60;

struct Scroll {
  std::vector<std::vector<uint8_t>> nv12, unchanged;
};

// Dark glyph rows on a light page, grey (flat chroma) as a terminal or an editor.
void text_line(std::vector<uint8_t>& p, uint32_t y0, std::mt19937& rng) {
  for (uint32_t x = 10; x + 6 < kW - kBar; x += 6) {
    if (rng() % 6 == 0) continue;  // a space
    const uint32_t bits = rng();
    for (uint32_t r = 2; r < 11 && y0 + r < kH; ++r)
      for (uint32_t c = 0; c < 5; ++c)
        if ((bits >> ((r * 5 + c) % 32)) & 1) p[size_t(y0 + r) * kW + x + c] = 40;
  }
}

const Scroll& scroll() {
  static const Scroll s = [] {
    Scroll out;
    std::mt19937 rng(5);
    std::vector<uint8_t> page(size_t(kW) * kH * 3 / 2, 235);
    std::fill(page.begin() + ptrdiff_t(kW) * kH, page.end(), uint8_t{128});
    for (uint32_t y = 0; y < kH; y += kLine) text_line(page, y, rng);
    for (uint32_t y = 0; y < kH; ++y) std::memset(&page[size_t(y) * kW + kW - kBar], 200, kBar);
    for (int i = 0; i < kPictures; ++i) {
      std::vector<uint8_t> next = page;
      for (uint32_t y = 0; y + kLine < kH; ++y)
        std::memcpy(&next[size_t(y) * kW], &page[size_t(y + kLine) * kW], kW - kBar);
      for (uint32_t y = kH - kLine; y < kH; ++y) std::memset(&next[size_t(y) * kW], 235, kW - kBar);
      text_line(next, kH - kLine, rng);
      const uint32_t mbw = kW / 16, mbh = (kH + 15) / 16;
      std::vector<uint8_t> marks(size_t(mbw) * mbh, 0);
      for (uint32_t m = 0; m < mbh; ++m) marks[size_t(m) * mbw + mbw - 1] = 1;  // the scroll bar
      out.nv12.push_back(next);
      out.unchanged.push_back(std::move(marks));
      page = std::move(next);
    }
    return out;
  }();
  return s;
}

void BM_ScrollOursVsBareX264(benchmark::State& st) {
  const Scroll& s = scroll();
  h264::EncoderSettings set;
  set.width = kW;
  set.height = kH;
  set.fps = 30;
  auto p = h264::x264_params(set);
  if (!p) {
    st.SkipWithError(p.error().text().c_str());
    return;
  }
  p->analyse.i_me_method = X264_ME_UMH;
  benchpair::Pair pair;
  uint64_t ours_bytes = 0, ref_bytes = 0, pictures = 0;
  for (auto _ : st) {
    auto enc = h264::H264Encoder::open(kW, kH, 30, 12'000'000);
    x264_t* bare = x264_encoder_open(&*p);
    if (!enc || !bare) {
      st.SkipWithError("encoder open failed");
      if (bare) x264_encoder_close(bare);
      return;
    }
    // The first picture (a keyframe on both sides) is not counted.
    benchpair::Pair before = pair;
    const uint64_t ours_before = ours_bytes, ref_before = ref_bytes;
    for (int i = 0; i < kPictures; ++i) {
      pair.run(
          [&] {
            auto r = enc->encode_nv12(s.nv12[size_t(i)], i ? std::span<const uint8_t>(s.unchanged[size_t(i)])
                                                            : std::span<const uint8_t>());
            if (r)
              for (const auto& pk : *r) ours_bytes += pk.data.size();
          },
          [&] {
            x264_picture_t in, out;
            x264_picture_init(&in);
            in.img.i_csp = X264_CSP_NV12;
            in.img.i_plane = 2;
            in.img.i_stride[0] = in.img.i_stride[1] = int(kW);
            in.img.plane[0] = const_cast<uint8_t*>(s.nv12[size_t(i)].data());
            in.img.plane[1] = in.img.plane[0] + size_t(kW) * kH;
            in.i_pts = i;
            in.i_qpplus1 = 27;
            x264_nal_t* nals = nullptr;
            int count = 0;
            const int size = x264_encoder_encode(bare, &nals, &count, &in, &out);
            if (size > 0) ref_bytes += uint64_t(size);
          });
      if (i == 0) {
        pair = before;
        ours_bytes = ours_before;
        ref_bytes = ref_before;
      } else {
        ++pictures;
      }
    }
    x264_encoder_close(bare);
  }
  // The ratio and its verdict (ours at most x264's time), then the means per picture
  // rather than per iteration.
  pair.report(st, 1.0);
  st.counters["ours_us"] = pair.ours / double(pictures);
  st.counters["ref_us"] = pair.ref / double(pictures);
  st.counters["ours_bytes"] = double(ours_bytes) / double(pictures);
  st.counters["ref_bytes"] = double(ref_bytes) / double(pictures);
}
BENCHMARK(BM_ScrollOursVsBareX264)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
