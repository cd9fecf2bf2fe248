// The strict cache reader against nlohmann::json::parse of the same bytes, in the
// same run: a cache of 500 friends with 3 PCs each, 200 requests, 100 blocked
// entries. Compare the two bytes_per_second figures (target: at most 1.5x the time).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "base/json.hpp"
#include "contacts/records.hpp"

namespace {

// Built on the first call and kept until exit, so both benchmarks parse identical bytes and
// neither times the construction, as each fetches the text before its loop.
const std::string& cache_bytes() {
  static const std::string text = [] {
    friends::Buch b;
    b.version = 1;
    b.vnid = "123456789";
    b.stand = 1700000000;
    for (int i = 0; i < 500; ++i) {
      friends::Friend f{std::to_string(100000000 + i), "Freund Nummer " + std::to_string(i), 1700000000u + i,
                        i % 3 == 0, 1700000000000ull + i, "person" + std::to_string(i), "handle" + std::to_string(i),
                        {}, "suche"};
      // The step of 3 per friend keeps the PC numbers distinct: friend 2 gets 200000006 to
      // 200000008, friend 3 starts at 200000009. The second PC of each friend has its flag set.
      for (int k = 0; k < 3; ++k)
        f.geraete.push_back({std::to_string(200000000 + i * 3 + k), "Büro-PC " + std::to_string(k), k == 1, 17000000u + k});
      b.freunde.push_back(f);
    }
    // Odd entries are incoming and even ones outgoing, 100 of each.
    for (int i = 0; i < 200; ++i)
      b.anfragen.push_back({std::to_string(300000000 + i), "Anfrage " + std::to_string(i), 1700000000u + i,
                            i % 2 ? friends::Richtung::Eingehend : friends::Richtung::Ausgehend, "Hallo, ich bin es",
                            false, "", "", ""});
    for (int i = 0; i < 100; ++i) b.blockiert.push_back({std::to_string(400000000 + i), 17u, "", "h", "Name"});
    return friends::cache_text(b);
  }();
  return text;
}

void BM_StrictCacheReader(benchmark::State& state) {
  const std::string& text = cache_bytes();
  for (auto _ : state) {
    auto book = friends::parse_cache(text);
    // A rejected cache would time only an early exit, so the run stops instead of printing a
    // flattering rate.
    if (!book) std::abort();
    benchmark::DoNotOptimize(book);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_StrictCacheReader);

// Builds only the generic JSON tree, without turning it into contact records; malformed text would
// throw here.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = cache_bytes();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
