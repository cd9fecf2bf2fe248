/*
 * Times the project's RGB-to-NV12 and NV12-to-RGBA conversions against libyuv's on 1920 x 1080
 * pictures. Each benchmark prepares its input before the loop, passes one Pair two closures per
 * iteration, ours first and libyuv's second, and has the Pair report once the loop ends. The two
 * decode benchmarks take their input from nv12_frame, so it comes out of the same conversion that
 * the first benchmark times.
 */
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "bench/codec/bench_util.hpp"
#include "media/codec/colour_convert.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

// Ours from packed RGB, libyuv from BGRA of the same picture.
void BM_RgbToNv12VsLibyuvARGBToNV12(benchmark::State& st) {
  const auto rgb = benchpair::screen(kW, kH, 3);
  const auto argb = benchpair::screen(kW, kH, 4);
  // The interleaved chroma plane has 540 rows of 1920 bytes, hence half the luma size; the size_t
  // cast keeps the products out of 32-bit arithmetic.
  std::vector<uint8_t> ours, y(size_t{kW} * kH), uv(size_t{kW} * kH / 2);
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { h264::rgb_to_nv12(rgb, kW, kH, ours); },
          [&] { libyuv::ARGBToNV12(argb.data(), kW * 4, y.data(), kW, uv.data(), kW, kW, kH); });
  benchmark::DoNotOptimize(ours.data());
  benchmark::DoNotOptimize(y.data());
  p.report(st);
}
BENCHMARK(BM_RgbToNv12VsLibyuvARGBToNV12)->Unit(benchmark::kMicrosecond);

std::vector<uint8_t> nv12_frame() {
  std::vector<uint8_t> nv;
  h264::rgb_to_nv12(benchpair::screen(kW, kH, 3), kW, kH, nv);
  return nv;
}

// The call as the decode thread makes it (bands on several threads from 640 x 360 on).
void BM_Nv12ToRgbaVsLibyuvNV12ToARGB(benchmark::State& st) {
  const auto nv = nv12_frame();
  std::vector<uint8_t> ours, ref(size_t{kW} * kH * 4);
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { h264::nv12_to_rgba(nv, kW, kH, kW, kH, ours); },
          [&] { libyuv::NV12ToARGB(nv.data(), kW, nv.data() + size_t{kW} * kH, kW, ref.data(), kW * 4, kW, kH); });
  benchmark::DoNotOptimize(ours.data());
  p.report(st);
}
// Wall-clock time, because the CPU time of the calling thread would leave out bands converted on
// other threads.
BENCHMARK(BM_Nv12ToRgbaVsLibyuvNV12ToARGB)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One band on one thread, against libyuv's single thread.
void BM_Nv12ToRgbaOneThreadVsLibyuvNV12ToARGB(benchmark::State& st) {
  const auto nv = nv12_frame();
  // Both outputs are sized up front to 8,294,400 bytes, four per pixel.
  std::vector<uint8_t> ours(size_t{kW} * kH * 4), ref(size_t{kW} * kH * 4);
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { h264::nv12_rows_to_rgba(nv, kW, kH, kW, size_t{kW} * kH, 0, ours); },
          [&] { libyuv::NV12ToARGB(nv.data(), kW, nv.data() + size_t{kW} * kH, kW, ref.data(), kW * 4, kW, kH); });
  benchmark::DoNotOptimize(ours.data());
  p.report(st);
}
BENCHMARK(BM_Nv12ToRgbaOneThreadVsLibyuvNV12ToARGB)->Unit(benchmark::kMicrosecond);

}  // namespace
