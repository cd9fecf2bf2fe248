// Encode and decode of the hot session messages, against a plain memcpy of the
// same bytes (the copy/* rows) as the floor.
#include <benchmark/benchmark.h>

#include <cstring>

#include "net/codec.hpp"

namespace {

proto::Bytes noise(size_t n) {
  proto::Bytes b(n);
  uint32_t x = 0x12345678;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = uint8_t(x >> 24);
  }
  return b;
}

proto::Msg frame() { return proto::Frame{1920, 1080, noise(200 << 10)}; }

proto::Msg tiles() {
  proto::Tiles t{1920, 1080, {}};
  for (uint32_t i = 0; i < 40; ++i) t.tiles.push_back({(i % 8) * 64, (i / 8) * 64, 64, 64, noise(4096)});
  return t;
}

proto::Msg mouse() { return proto::MouseMove{812, 433}; }

void count(benchmark::State& s, size_t bytes) {
  s.SetBytesProcessed(int64_t(s.iterations() * bytes));
  s.counters["msgs/s"] = benchmark::Counter(double(s.iterations()), benchmark::Counter::kIsRate);
}

void encode(benchmark::State& s, proto::Msg (*make)()) {
  proto::Msg m = make();
  size_t n = proto::encode(m).size();
  for (auto _ : s) {
    auto e = proto::encode(m);
    benchmark::DoNotOptimize(e.data());
  }
  count(s, n);
}

void decode(benchmark::State& s, proto::Msg (*make)()) {
  auto e = proto::encode(make());
  for (auto _ : s) {
    auto d = proto::decode(e);
    benchmark::DoNotOptimize(d);
  }
  count(s, e.size());
}

// A plain memcpy of the encoded bytes into a ready buffer: the floor for any codec.
void copy(benchmark::State& s, proto::Msg (*make)()) {
  auto e = proto::encode(make());
  std::vector<uint8_t> out(e.size());
  for (auto _ : s) {
    std::memcpy(out.data(), e.data(), e.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  count(s, e.size());
}

BENCHMARK_CAPTURE(copy, Frame200KiB, frame);
BENCHMARK_CAPTURE(encode, Frame200KiB, frame);
BENCHMARK_CAPTURE(decode, Frame200KiB, frame);
BENCHMARK_CAPTURE(copy, Tiles40x4KiB, tiles);
BENCHMARK_CAPTURE(encode, Tiles40x4KiB, tiles);
BENCHMARK_CAPTURE(decode, Tiles40x4KiB, tiles);
BENCHMARK_CAPTURE(copy, MouseMove, mouse);
BENCHMARK_CAPTURE(encode, MouseMove, mouse);
BENCHMARK_CAPTURE(decode, MouseMove, mouse);

}  // namespace
