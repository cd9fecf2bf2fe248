// The background catalogue's document and the choice texts on arbitrary bytes:
// nothing crashes, parsing is repeatable, accepted file names stay inside the
// folder and the tuning's curves keep a width to divide by.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "media/bgeffect/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bgeffect::catalog;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    BgCatalog c = parse(v);
    fuzzing::check(c == parse(v), "parsing the same document twice gives the same catalogue");
    const auto& t = c.tuning;
    fuzzing::check(t.kante_von < t.kante_bis, "edge curve has a width");
    fuzzing::check(t.bewegung_von < t.bewegung_bis, "motion curve has a width");
    for (const auto& b : c.backgrounds) fuzzing::check(!b.id.empty() && !b.url.empty(), "entry has id and url");
    parse_model(v);
  }
  if (auto name = file_name(text)) {
    fuzzing::check(!name->empty() && name->front() != '.', "no hidden or empty name");
    fuzzing::check(name->find('/') == std::string::npos, "no folder in a name");
  }
  BgChoice choice = parse_choice(text);
  fuzzing::check(choice.kind <= 4, "choice of a known kind");
  auto [ax, ay] = anchors(text);
  fuzzing::check(ax >= 0.0f && ax <= 1.0f && ay >= 0.0f && ay <= 1.0f, "anchors are fractions");
  return 0;
}
