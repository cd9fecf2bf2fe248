// Screen patches as PNG: ours against libpng's own simplified writer with its defaults
// (the codec's general form) on the same RGB.
#include <cstring>
#include <random>

#include "bench/codec/bench_util.hpp"
#include "media/codec/image_codec.hpp"

namespace {

// Typed text: dark glyph strokes on a light page (two colours), as the refine layer sends
// it after typing.
std::vector<uint8_t> typed(uint32_t w, uint32_t h) {
  std::mt19937 rng(3);
  std::vector<uint8_t> p(size_t{w} * h * 3, 245);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if ((y % 15) < 11 && (x % 6) < 5 && rng() % 3 == 0) std::memset(&p[(size_t{y} * w + x) * 3], 20, 3);
  return p;
}

void run(benchmark::State& st, const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h) {
  benchpair::Pair p;
  size_t ours = 0, ref = 0;
  for (auto _ : st) {
    p.run([&] { ours = imagecodec::encode_png_rgb(rgb, w, h, imagecodec::PngContent::Screen)->size(); },
          [&] { ref = imagecodec::encode_png_rgb(rgb, w, h, imagecodec::PngContent::Any)->size(); });
  }
  p.report(st, 1.0);
  st.counters["ours_bytes"] = double(ours);
  st.counters["ref_bytes"] = double(ref);
}

void BM_PngTypedPatch(benchmark::State& st) {
  const auto rgb = typed(64, 64);
  run(st, rgb, 64, 64);
}
BENCHMARK(BM_PngTypedPatch)->Unit(benchmark::kMicrosecond);

void BM_PngDesktopBlock(benchmark::State& st) {
  const auto rgb = benchpair::screen(256, 256, 3);
  run(st, rgb, 256, 256);
}
BENCHMARK(BM_PngDesktopBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
