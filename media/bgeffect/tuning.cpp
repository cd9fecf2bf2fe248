/*
 * Builds a Tuning from JSON, field by field. A value that is missing, of the wrong type or out of
 * range leaves that field at its default, without an error. Paired limits are checked last, once
 * both ends are known.
 */
#include "media/bgeffect/tuning.hpp"

#include <initializer_list>
#include <optional>

#include "base/json.hpp"

namespace bgeffect {
namespace {

using nlohmann::json;

std::optional<double> number_at(const json& top, std::initializer_list<const char*> path) {
  // Walks by pointer into the caller's document, so nested objects aren't copied on the way down.
  const json* cur = &top;
  for (const char* key : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(key);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_number()) return std::nullopt;
  return cur->get<double>();
}

// Bounds are single-precision constants, compared in double.
void read(const json& top, std::initializer_list<const char*> path, float lo, float hi, float& field) {
  auto v = number_at(top, path);
  // Values outside the range are dropped, not clamped. Bounds keep their float rounding: 0.2f lies
  // just above 0.2, so a JSON 0.2 passes.
  if (v && *v >= double(lo) && *v <= double(hi)) field = float(*v);
}

}  // namespace

Tuning Tuning::from_json(const json& value) {
  Tuning t;
  if (!value.is_object()) return t;
  read(value, {"kante", "von"}, 0.0f, 1.0f, t.kante_von);
  read(value, {"kante", "bis"}, 0.0f, 1.0f, t.kante_bis);
  read(value, {"weichzeichnen", "leicht"}, 0.002f, 0.2f, t.weichzeichnen_leicht);
  read(value, {"weichzeichnen", "stark"}, 0.002f, 0.2f, t.weichzeichnen_stark);
  read(value, {"glaettung", "schwelle"}, 0.0f, 1.0f, t.glaettung_schwelle);
  read(value, {"glaettung", "anteil"}, 0.0f, 0.95f, t.glaettung_anteil);
  read(value, {"glaettung", "ruhe"}, 0.02f, 1.0f, t.glaettung_ruhe);
  read(value, {"glaettung", "bewegung", "von"}, 0.0f, 0.5f, t.bewegung_von);
  read(value, {"glaettung", "bewegung", "bis"}, 0.0f, 0.5f, t.bewegung_bis);
  read(value, {"glaettung", "hysterese"}, 0.0f, 0.3f, t.hysterese);
  read(value, {"lichtsaum", "bild"}, 0.0f, 1.0f, t.lichtsaum_bild);
  read(value, {"lichtsaum", "blur"}, 0.0f, 1.0f, t.lichtsaum_blur);
  // The fraction is cut off, so 29.9 becomes 29.
  if (auto fps = number_at(value, {"fps"}); fps && *fps >= 5.0 && *fps <= 60.0) t.fps = uint32_t(float(*fps));
  read(value, {"alter", "verschieben"}, 0.0f, 1.0f, t.alter_verschieben);
  read(value, {"alter", "wachsen"}, 0.0f, 8.0f, t.alter_wachsen);
  read(value, {"alter", "maximal"}, 0.0f, 40.0f, t.alter_maximal);
  // The is_string test must precede get, which throws on another type.
  if (auto it = value.find("spiegel"); it != value.end() && it->is_string() && it->get<std::string>() == "aus")
    t.spiegel = false;
  // Each end can be in range and the pair still be reversed or too close, as with 0.7 and 0.6.
  // Both are then replaced, since one given end may not suit the other's default.
  if (t.kante_bis <= t.kante_von + 0.01f) t.kante_von = 0.32f, t.kante_bis = 0.68f;
  if (t.bewegung_bis <= t.bewegung_von + 0.005f) t.bewegung_von = 0.025f, t.bewegung_bis = 0.08f;
  return t;
}

}  // namespace bgeffect
