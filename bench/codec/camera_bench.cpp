// Camera frame conversions against libyuv's box-filter scaling of the same pictures.
#include <libyuv/convert.h>
#include <libyuv/scale.h>
#include <libyuv/scale_rgb.h>

#include "bench/codec/bench_util.hpp"
#include "media/codec/colour_convert.hpp"
#include "media/codec/meetcam_convert.hpp"

namespace {

// Like benchpair::Pair, but the two take turns at running first, so neither
// always finds the other's data already in the cache.
struct FairPair : benchpair::Pair {
  bool flip = false;
  template <class A, class B>
  void run(A&& a, B&& b) {
    if (!flip) {
      benchpair::Pair::run(a, b);
    } else {
      benchpair::Pair tmp;
      tmp.run(b, a);
      ours += tmp.ref;
      ref += tmp.ours;
    }
    flip = !flip;
  }
};

std::vector<uint8_t> nv12_of(uint32_t w, uint32_t h) {
  std::vector<uint8_t> nv;
  h264::rgb_to_nv12(benchpair::screen(w, h, 3), w, h, nv);
  return nv;
}

// scale_nv12 against NV12Scale (box luma; libyuv treats box as bilinear for the UV plane).
void scale_pair(benchmark::State& st, uint32_t sw, uint32_t sh) {
  constexpr uint32_t dw = 640, dh = 360;
  const auto src = nv12_of(sw, sh);
  std::vector<uint8_t> ours, y(size_t{dw} * dh), uv(size_t{dw} * dh / 2);
  FairPair p;
  for (auto _ : st)
    p.run([&] { meetcam::scale_nv12(src, sw, sh, dw, dh, ours); },
          [&] {
            libyuv::NV12Scale(src.data(), int(sw), src.data() + size_t{sw} * sh, int(sw), int(sw), int(sh), y.data(),
                              dw, uv.data(), dw, dw, dh, libyuv::kFilterBox);
          });
  benchmark::DoNotOptimize(ours.data());
  benchmark::DoNotOptimize(y.data());
  p.report(st);
}

// The 2:1 path: at most twice libyuv's time.
void BM_ScaleNv12_1280x720To640x360VsLibyuv(benchmark::State& st) { scale_pair(st, 1280, 720); }
BENCHMARK(BM_ScaleNv12_1280x720To640x360VsLibyuv)->Unit(benchmark::kMicrosecond);

void BM_ScaleNv12_1920x1080To640x360VsLibyuv(benchmark::State& st) { scale_pair(st, 1920, 1080); }
BENCHMARK(BM_ScaleNv12_1920x1080To640x360VsLibyuv)->Unit(benchmark::kMicrosecond);

// convert_rgb_frame 640x480 -> 640x360 against libyuv box-scaling the centred crop, then converting.
void BM_ConvertRgbFrame_640x480To640x360VsLibyuv(benchmark::State& st) {
  const auto rgb = benchpair::screen(640, 480, 3);
  std::vector<uint8_t> ours, scaled(640 * 360 * 3), y(640 * 360), u(320 * 180), v(320 * 180);
  FairPair p;
  for (auto _ : st)
    p.run([&] { meetcam::convert_rgb_frame(rgb, 640, 480, 640, 360, ours); },
          [&] {
            libyuv::RGBScale(rgb.data() + 60 * 640 * 3, 640 * 3, 640, 360, scaled.data(), 640 * 3, 640, 360,
                             libyuv::kFilterBox);
            libyuv::RAWToI420(scaled.data(), 640 * 3, y.data(), 640, u.data(), 320, v.data(), 320, 640, 360);
          });
  benchmark::DoNotOptimize(ours.data());
  benchmark::DoNotOptimize(y.data());
  p.report(st);
}
BENCHMARK(BM_ConvertRgbFrame_640x480To640x360VsLibyuv)->Unit(benchmark::kMicrosecond);

}  // namespace
