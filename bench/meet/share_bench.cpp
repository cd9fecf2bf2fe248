// One share picture from a 3840 x 2160 screen: crop, box scale to 1920 x 1080, pointer
// and NV12, against libyuv's box scaling plus its NV12 conversion of the same frame, each
// iteration both on the same frame; the target is at most 1.5 times libyuv's time.
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "bench/codec/bench_util.hpp"
#include "media/codec/colour_convert.hpp"
#include "meet/media/share_capture.hpp"

namespace {

constexpr uint32_t kW = 3840, kH = 2160, kOw = 1920, kOh = 1080;

void BM_ShareSoftwarePathVsLibyuvBoxScaleAndNV12(benchmark::State& st) {
  const auto bgra = benchpair::screen(kW, kH, 4);
  const capture::CapturedFrame frame{bgra, kW, kH, true};
  std::vector<uint8_t> rgb, nv12;
  std::vector<uint8_t> scaled(size_t{kOw} * kOh * 4), y(size_t{kOw} * kOh), uv(size_t{kOw} * kOh / 2);
  benchpair::Pair p;
  for (auto _ : st)
    p.run(
        [&] {
          meetschirm::crop_and_scale_nv12(frame, {}, kOw, kOh, rgb, nv12);
          meetschirm::draw_pointer(nv12, kOw, kOh, {}, 0.4f, 0.6f);
        },
        [&] {
          libyuv::ARGBScale(bgra.data(), kW * 4, kW, kH, scaled.data(), kOw * 4, kOw, kOh, libyuv::kFilterBox);
          libyuv::ARGBToNV12(scaled.data(), kOw * 4, y.data(), kOw, uv.data(), kOw, kOw, kOh);
        });
  benchmark::DoNotOptimize(nv12.data());
  benchmark::DoNotOptimize(y.data());
  p.report(st, 1.5);
}
BENCHMARK(BM_ShareSoftwarePathVsLibyuvBoxScaleAndNV12)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The scaling step alone against libyuv's box scaling.
void BM_ShareBoxScaleVsLibyuvARGBScale(benchmark::State& st) {
  const auto bgra = benchpair::screen(kW, kH, 4);
  const capture::CapturedFrame frame{bgra, kW, kH, true};
  std::vector<uint8_t> rgb, scaled(size_t{kOw} * kOh * 4);
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { meetschirm::crop_and_scale(frame, {}, kOw, kOh, rgb); },
          [&] { libyuv::ARGBScale(bgra.data(), kW * 4, kW, kH, scaled.data(), kOw * 4, kOw, kOh, libyuv::kFilterBox); });
  benchmark::DoNotOptimize(rgb.data());
  p.report(st);
}
BENCHMARK(BM_ShareBoxScaleVsLibyuvARGBScale)->Unit(benchmark::kMillisecond);

}  // namespace
