// A 64 MiB file between two FileTransfers over an in-memory channel, against a
// loop that only sends 64 KiB chunks with the same 1 ms pause; both in this run.
// The figure to compare: "ratio" (file transfer throughput / plain loop), at least 0.8.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "tests/support/env.hpp"
#include "tests/support/file_pair.hpp"

namespace {

using namespace std::chrono_literals;
constexpr size_t kSize = 64u << 20;

double plain_loop_mb_s() {
  testsupport::Loop sink;
  std::atomic<uint64_t> got{0};
  auto t0 = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < kSize; sent += 65536) {
    proto::Msg m = proto::FileChunk{1, sent, proto::Bytes(65536)};
    sink.post([&got, m = std::move(m)] { got += std::get<proto::FileChunk>(m).data.size(); });
    std::this_thread::sleep_for(1ms);
  }
  sink.call([] {});
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(got.load()) / s / 1e6;
}

double file_transfer_mb_s() {
  testsupport::TempDir src, da, db;
  {
    std::mt19937 rng(1);
    std::string data(kSize, '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(src.path / "big.bin", std::ios::binary) << data;
  }
  testsupport::FilePair pair(da.path, db.path);
  auto t0 = std::chrono::steady_clock::now();
  pair.a.loop.call([&] { pair.a.ft->send_file(src.path / "big.bin"); });
  for (;;) {
    auto rows = pair.a.shared->file_list.get();
    if (!rows.empty() && rows[0].finished) break;
    std::this_thread::sleep_for(1ms);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(kSize) / s / 1e6;
}

void BM_FileTransfer64MiB(benchmark::State& state) {
  double plain = 0, files = 0;
  for (auto _ : state) {
    plain = plain_loop_mb_s();
    files = file_transfer_mb_s();
  }
  state.counters["plain_MB_s"] = plain;
  state.counters["files_MB_s"] = files;
  state.counters["ratio"] = files / plain;
}
BENCHMARK(BM_FileTransfer64MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
