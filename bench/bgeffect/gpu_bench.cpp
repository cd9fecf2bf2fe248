// The card frame path (a new 256 x 144 mask every frame, view alpha with margins,
// blur, blend, own view, RGBA, read-back) beside the processor path on the same
// pictures. "ratio" = card / processor; the target (<= 0.5 at 1280 x 720) holds
// for a real graphics card only: on a software adapter ("software" = 1) no target.
#include <benchmark/benchmark.h>

#include "bench/bgeffect/bench_scene.hpp"
#include "bench/codec/bench_util.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/gpu_vulkan.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/codec/colour_convert.hpp"

namespace {

using namespace bgeffect;

void BM_CardPathVsProcessorPath(benchmark::State& st) {
  gpu::VulkanOptions o;
  o.accept_cpu_adapter = true;
  auto card = gpu::VulkanEffect::open(o);
  if (!card) {
    st.SkipWithError(("no Vulkan card: " + card.error().text()).c_str());
    return;
  }
  const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
  auto cam = bgbench::camera(w, h, 1);
  auto raw = bgbench::person_mask(256, 144);
  Tuning t;
  MotionMargins margins{6, 0, 4, 10, 2, 2};
  gpu::StableMask mask{raw, 256, 144};
  gpu::FrameInputs in;
  in.camera = cam;
  in.width = w;
  in.height = h;
  in.mask = &mask;
  in.blur = t.weichzeichnen_stark;
  in.margins = margins;
  in.tuning = &t;
  std::vector<uint8_t> nv12, rgba;
  if (!(*card)->process_frame(in, nv12, rgba)) {
    st.SkipWithError("the first card frame failed");
    return;
  }

  compose::Mask cpu;
  compose::Blur blur;
  compose::ViewScratch scratch;
  std::vector<uint8_t> view, blurred, send, own;
  benchpair::Pair p;
  for (auto _ : st)
    p.run([&] { benchmark::DoNotOptimize((*card)->process_frame(in, nv12, rgba).has_value()); },
          [&] {
            cpu.update_guided(raw, 256, 144, cam, w, h, t);
            compose::alpha_view(cpu.alpha, w, h, margins, nullptr, scratch, view);
            blur.background(cam, view, w, h, t.weichzeichnen_stark, blurred);
            compose::blend(cam, blurred, view, w, h, t.lichtsaum_blur, send);
            h264::nv12_to_rgba(send, w, h, w, h, own);
          });
  p.report(st);
  st.counters["card_wait_ms"] = (*card)->wait_ms();
  st.counters["software"] = (*card)->software_adapter() ? 1 : 0;
  st.SetLabel((*card)->adapter_name());
}
BENCHMARK(BM_CardPathVsProcessorPath)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
