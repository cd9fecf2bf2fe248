#include <cstring>

#include "bench/codec/bench_util.hpp"
#include "media/codec/damage.hpp"

namespace {

// Block hashes of a 1920 x 1080 BGRA picture against a plain memcmp of two frames.
void BM_ChangedBlocksVsMemcmp(benchmark::State& st) {
  const uint32_t w = 1920, h = 1080;
  const auto a = benchpair::screen(w, h, 4);
  const auto b = a;  // identical: memcmp has to read both frames to the end
  damage::BlockHashes hashes;
  damage::changed_blocks(hashes, a, w, h);
  benchpair::Pair p;
  for (auto _ : st) {
    p.run([&] { benchmark::DoNotOptimize(damage::changed_blocks(hashes, b, w, h)); },
          [&] { benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size())); });
  }
  p.report(st);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_ChangedBlocksVsMemcmp)->Unit(benchmark::kMicrosecond);

}  // namespace
