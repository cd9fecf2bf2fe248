// Paired timing: each iteration runs our code and the reference on the same input;
// the counters give both means and their ratio (ours / reference, < 1 is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

namespace benchpair {

struct Pair {
  double ours = 0, ref = 0;
  // The calling thread's processor time instead of the wall clock: what the code costs,
  // without the time a loaded machine keeps it waiting or the code sleeps for input.
  bool thread_cpu = false;
  double now_us() const {
    if (!thread_cpu) return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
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
    const double n = static_cast<double>(st.iterations());
    st.counters["ours_us"] = ours / n;
    st.counters["ref_us"] = ref / n;
    st.counters["ratio"] = ref > 0 ? ours / ref : 0;
  }
  // The same, and a label that sets the ratio beside its target: "meets" or "misses".
  void report(benchmark::State& st, double target) const {
    report(st);
    const double r = ref > 0 ? ours / ref : 0;
    char text[96];
    std::snprintf(text, sizeof text, "ratio %.2f, target <= %.2f: %s", r, target, r <= target ? "meets" : "misses");
    st.SetLabel(text);
  }
};

// A desktop-like picture: flat panels, a gradient and lines of "text" noise.
inline std::vector<uint8_t> screen(uint32_t w, uint32_t h, unsigned bpp, uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(size_t{w} * h * bpp);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t{y} * w + x) * bpp];
      const bool text = (y % 24) < 12 && (x / 300) % 2 == 0;
      const uint8_t v = text ? static_cast<uint8_t>((rng() & 1) ? 20 : 230) : static_cast<uint8_t>(x * 255 / w);
      q[0] = v;
      q[1] = text ? v : static_cast<uint8_t>(y * 255 / h);
      q[2] = text ? v : 180;
      if (bpp == 4) q[3] = 255;
    }
  return p;
}

}  // namespace benchpair
