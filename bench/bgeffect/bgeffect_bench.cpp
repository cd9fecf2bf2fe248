// One processor-path output of the background effect (refinement from a 256 x 144
// mask, view alpha with margins, blur, blend, own view, RGBA) against a plain
// per-pixel alpha blend of the same NV12 pictures, one thread, in the same run.
// Targets: "ratio" <= 10 at 1280 x 720 and <= 15 at 640 x 360. The general
// built-in model: "speedup" (4-lane / AVX2, measured in a child with
// OD_SEG_NO_AVX2 set) >= 1.6 where the processor has AVX2. The person model's time
// per picture beside a bare loop over the same convolutions ("bare_ms").
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bgeffect/bench_scene.hpp"
#include "media/bgeffect/blob/person_models_blob.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/mask.hpp"
#include "media/bgeffect/net_model.hpp"
#include "media/codec/colour_convert.hpp"

namespace {

using namespace bgeffect;

using bgbench::camera;
using bgbench::person_mask;

// The obvious blend: every byte of both planes by one alpha each (chroma by the block's top-left alpha).
void plain_blend(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::vector<uint8_t>& alpha,
                 uint32_t w, uint32_t h, std::vector<uint8_t>& out) {
  out.resize(a.size());
  for (size_t i = 0; i < size_t(w) * h; ++i) out[i] = uint8_t((a[i] * alpha[i] + b[i] * (255 - alpha[i]) + 127) / 255);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t x = 0; x < w; ++x) {
      size_t i = size_t(w) * h + size_t(r) * w + x;
      unsigned al = alpha[size_t(2 * r) * w + (x & ~1u)];
      out[i] = uint8_t((a[i] * al + b[i] * (255 - al) + 127) / 255);
    }
}

// Both sides timed by this thread's processor time, so that other work on a
// busy machine does not land on one side of the ratio.
struct CpuPair {
  double ours = 0, ref = 0;
  static double now_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
  }
  template <class A, class B>
  void run(A&& a, B&& b) {
    const double t0 = now_us();
    a();
    const double t1 = now_us();
    b();
    const double t2 = now_us();
    ours += t1 - t0;
    ref += t2 - t1;
  }
  void report(benchmark::State& st) const {
    const double n = double(st.iterations());
    st.counters["ours_us"] = ours / n;
    st.counters["ref_us"] = ref / n;
    st.counters["ratio"] = ref > 0 ? ours / ref : 0;
  }
};

// One camera size with its person mask and the path's reused state.
struct Scene {
  uint32_t w, h;
  std::vector<uint8_t> cam = camera(w, h, 1);
  std::vector<float> raw = person_mask(256, 144);
  Tuning t;
  compose::Mask mask;
  compose::Blur blur;
  compose::ViewScratch scratch;
  MotionMargins margins;
  std::vector<uint8_t> view, blurred, send, rgba;
  Scene(uint32_t width, uint32_t height) : w(width), h(height) {
    margins.shift_x = 6;
    margins.margin_left = 4;
    margins.margin_right = 10;
    margins.margin_up = 2;
    margins.margin_down = 2;
    mask.update_guided(raw, 256, 144, cam, w, h, t);
  }
  void refine() { mask.update_guided(raw, 256, 144, cam, w, h, t); }
  void view_alpha() { compose::alpha_view(mask.alpha, w, h, margins, nullptr, scratch, view); }
  void blur_bg() { blur.background(cam, view, w, h, t.weichzeichnen_stark, blurred); }
  void blend_bg() { compose::blend(cam, blurred, view, w, h, t.lichtsaum_blur, send); }
  void own_rgba() { h264::nv12_to_rgba(send, w, h, w, h, rgba); }
};

void BM_ProcessorPathVsPlainBlend(benchmark::State& st) {
  Scene sc(uint32_t(st.range(0)), uint32_t(st.range(1)));
  const auto other = camera(sc.w, sc.h, 2);
  std::vector<uint8_t> plain;
  CpuPair p;
  for (auto _ : st)
    p.run(
        [&] {
          sc.refine();
          sc.view_alpha();
          sc.blur_bg();
          sc.blend_bg();
          sc.own_rgba();
        },
        [&] { plain_blend(sc.cam, other, sc.mask.alpha, sc.w, sc.h, plain); });
  benchmark::DoNotOptimize(sc.rgba.data());
  benchmark::DoNotOptimize(plain.data());
  p.report(st);
}
BENCHMARK(BM_ProcessorPathVsPlainBlend)->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);

// The general model, run after run, timed in this thread's processor time.
struct GeneralRuns {
  std::optional<net::Model> m;
  GeneralRuns() {
    auto parsed = net::Model::parse(net::builtin_model_file(net::ModelKind::General));
    if (!parsed) return;
    m = std::move(*parsed);
    auto in = m->input();
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 251) / 250.0f;
    m->run();
  }
  double once_ms() {
    if (!m) return -1;
    const double t0 = CpuPair::now_us();
    benchmark::DoNotOptimize(m->run().data());
    return (CpuPair::now_us() - t0) / 1000.0;
  }
};

// The child of the 4-lane measurement runs once per line on its input and
// prints the time; it ends with its input, before any benchmark runs.
const bool g_child = [] {
  if (std::getenv("OD_BGBENCH_CHILD")) {
    GeneralRuns runs;
    char line[16];
    while (std::fgets(line, sizeof line, stdin)) {
      std::printf("%.6f\n", runs.once_ms());
      std::fflush(stdout);
    }
    _exit(0);
  }
  return false;
}();

// Runs of the two forms taken in turn on one processor (the child inherits
// this thread's affinity), so that both see the same load, that of its other
// hardware thread included; the quickest run of each counts.
void BM_GeneralBuiltinAvx2VsFourLane(benchmark::State& st) {
  cpu_set_t before, one;
  const bool pinned = sched_getaffinity(0, sizeof before, &before) == 0 && sched_getcpu() >= 0;
  if (pinned) {
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    if (pinned) sched_setaffinity(0, sizeof before, &before);
    st.SkipWithError("no pipes");
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    setenv("OD_SEG_NO_AVX2", "1", 1);
    setenv("OD_BGBENCH_CHILD", "1", 1);
    execl("/proc/self/exe", "bgeffect_bench", nullptr);
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* tx = fdopen(to_child[1], "w");
  FILE* rx = fdopen(from_child[0], "r");
  GeneralRuns ours;
  double best = 1e300, four = 1e300;
  for (auto _ : st)
    for (int i = 0; i < 30; ++i) {
      std::fputs("run\n", tx);
      std::fflush(tx);
      double v = -1;
      if (std::fscanf(rx, "%lf", &v) != 1) v = -1;
      if (v > 0) four = std::min(four, v);
      best = std::min(best, ours.once_ms());
    }
  std::fclose(tx);
  std::fclose(rx);
  waitpid(pid, nullptr, 0);
  if (pinned) sched_setaffinity(0, sizeof before, &before);
  st.counters["avx2"] = net::avx2_enabled() ? 1 : 0;
  st.counters["this_ms"] = best;
  st.counters["four_lane_ms"] = four < 1e300 ? four : -1;
  st.counters["speedup"] = four < 1e300 && best > 0 ? four / best : 0;
}
BENCHMARK(BM_GeneralBuiltinAvx2VsFourLane)->Iterations(2)->Unit(benchmark::kMillisecond);

// The model's convolutions (plain, depthwise and transposed) as the obvious loops:
// one dot product per output value, no blocking, no vectors of our own.
void bare_convolutions(const net::Model& m, std::vector<float>& scratch) {
  for (const auto& op : m.ops) {
    const net::Shape& is = m.shapes[op.in];
    const net::Shape& os = m.shapes[op.out];
    const float* in = m.buffers[op.in].data();
    const float* w = op.weights.data();
    scratch.resize(std::max<size_t>(scratch.size(), os.count()));
    float* out = scratch.data();
    const uint32_t ci_n = is.c, co_n = os.c;
    if (op.kind == net::OpKind::Conv || op.kind == net::OpKind::DepthwiseConv) {
      const bool dw = op.kind == net::OpKind::DepthwiseConv;
      const float* bias = w + size_t(op.kh) * op.kw * (dw ? ci_n : ci_n * co_n);
      for (uint32_t oy = 0; oy < os.h; ++oy)
        for (uint32_t ox = 0; ox < os.w; ++ox)
          for (uint32_t co = 0; co < co_n; ++co) {
            float acc = bias[co];
            for (uint32_t ky = 0; ky < op.kh; ++ky) {
              int iy = int(oy * op.stride + ky) - int(op.pad_top);
              if (iy < 0 || iy >= int(is.h)) continue;
              for (uint32_t kx = 0; kx < op.kw; ++kx) {
                int ix = int(ox * op.stride + kx) - int(op.pad_left);
                if (ix < 0 || ix >= int(is.w)) continue;
                const float* px = in + (size_t(iy) * is.w + size_t(ix)) * ci_n;
                if (dw) {
                  acc += px[co] * w[(size_t(ky) * op.kw + kx) * ci_n + co];
                } else {
                  for (uint32_t ci = 0; ci < ci_n; ++ci)
                    acc += px[ci] * w[((size_t(ky) * op.kw + kx) * ci_n + ci) * co_n + co];
                }
              }
            }
            out[(size_t(oy) * os.w + ox) * co_n + co] = acc;
          }
    } else if (op.kind == net::OpKind::TransposedConv) {
      const float* bias = w + size_t(op.kh) * op.kw * ci_n * co_n;
      for (uint32_t iy = 0; iy < is.h; ++iy)
        for (uint32_t ix = 0; ix < is.w; ++ix)
          for (uint32_t ky = 0; ky < op.kh; ++ky)
            for (uint32_t kx = 0; kx < op.kw; ++kx)
              for (uint32_t co = 0; co < co_n; ++co) {
                float acc = bias[co];
                for (uint32_t ci = 0; ci < ci_n; ++ci)
                  acc += in[(size_t(iy) * is.w + ix) * ci_n + ci] * w[((size_t(ky) * op.kw + kx) * ci_n + ci) * co_n + co];
                out[((size_t(iy) * op.stride + ky) * os.w + ix * op.stride + kx) * co_n + co] = acc;
              }
    }
  }
}

// The general person model per picture (all its ops) beside the bare loops over its
// convolutions alone, in this thread's processor time.
void BM_GeneralModelVsBareConvolutions(benchmark::State& st) {
  GeneralRuns runs;
  if (!runs.m) {
    st.SkipWithError("the general model does not load");
    return;
  }
  std::vector<float> scratch;
  CpuPair p;
  for (auto _ : st)
    p.run([&] { benchmark::DoNotOptimize(runs.m->run().data()); }, [&] { bare_convolutions(*runs.m, scratch); });
  benchmark::DoNotOptimize(scratch.data());
  const double n = double(st.iterations());
  st.counters["model_ms"] = p.ours / n / 1000.0;
  st.counters["bare_ms"] = p.ref / n / 1000.0;
  st.counters["ratio"] = p.ref > 0 ? p.ours / p.ref : 0;
}
BENCHMARK(BM_GeneralModelVsBareConvolutions)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The steps of one processor-path output at 1280 x 720, each alone.
void BM_ProcessorPathSteps(benchmark::State& st) {
  Scene sc(1280, 720);
  sc.view_alpha();
  sc.blur_bg();
  sc.blend_bg();
  const int step = int(st.range(0));
  for (auto _ : st) {
    switch (step) {
      case 0: sc.refine(); break;
      case 1: sc.view_alpha(); break;
      case 2: sc.blur_bg(); break;
      case 3: sc.blend_bg(); break;
      default: sc.own_rgba(); break;
    }
  }
  static const char* names[] = {"refine", "view", "blur", "blend", "rgba"};
  st.SetLabel(names[step]);
}
BENCHMARK(BM_ProcessorPathSteps)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
