// The effect's tunable numbers, read from the catalogue's JSON with a default
// and a permitted range each, so a bad document never breaks the effect.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace bgeffect {

struct Tuning {
  float kante_von = 0.32f;
  float kante_bis = 0.68f;
  float weichzeichnen_leicht = 0.0094f;
  float weichzeichnen_stark = 0.0286f;
  float glaettung_schwelle = 0.12f;
  float glaettung_anteil = 0.5f;
  float glaettung_ruhe = 0.12f;
  float bewegung_von = 0.025f;
  float bewegung_bis = 0.08f;
  float hysterese = 0.12f;
  float lichtsaum_bild = 0.12f;
  float lichtsaum_blur = 0.22f;
  uint32_t fps = 30;
  float alter_verschieben = 1.0f;
  float alter_wachsen = 2.0f;
  float alter_maximal = 8.0f;
  bool spiegel = true;

  // Never fails: missing, mistyped or out-of-range values keep their default.
  static Tuning from_json(const nlohmann::json& value);
};

}  // namespace bgeffect
