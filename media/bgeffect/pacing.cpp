/*
 * Works out how often a picture is composed, from camera period and compose time, and fetches
 * person-model bytes. Lowering keeps its streaks between calls, so step expects one call per
 * measurement; the other functions hold no state.
 */
#include "media/bgeffect/pacing.hpp"

#include <algorithm>
#include <cmath>

#include "media/bgeffect/blob/person_models_blob.hpp"
#include "media/bgeffect/catalog.hpp"

namespace bgeffect {

void Lowering::step(float c, float p) {
  if (!(std::isfinite(p) && p > 0.0f)) p = 33.3f;
  // At factor 1 and 33.3 ms the budget is 22.2 ms; factor 2 doubles it.
  float budget = float(factor) * p / 1.5f;
  if (c > budget) {
    ++over;
    under = 0;
    if (over >= 10 && factor < 4) {
      ++factor;
      over = 0;
    }
  } else {
    ++under;
    over = 0;
    if (factor >= 2 && under >= 60) {
      // Going from 2 back to 1 needs under 17.76 ms at 33.3 ms, a margin that stops flapping.
      if (c < float(factor - 1) * p / 1.5f * 0.8f) --factor;
      under = 0;
    }
  }
}

float percentile95(const std::deque<float>& values) {
  if (values.size() < 4) return 0.0f;
  std::vector<float> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::lround(float(v.size() - 1) * 0.95f));
  return v[std::min(i, v.size() - 1)];
}

uint32_t output_divisor(uint32_t fps, bool gpu, bool busy, float p) {
  float cap = (!gpu && busy) ? 15.0f : 60.0f;
  float target = std::min(cap, float(fps < 6 ? 5 : fps));
  if (!(std::isnormal(p) && p > 0.0f)) p = 33.3f;
  // The 0.2 absorbs jitter: 30 fps at 33.3 ms gives 1.001, which would otherwise round up to 2.
  float d = std::ceil(1000.0f / target / p - 0.2f);
  if (!(d >= 1.0f)) return 1;
  if (d >= 4294967295.0f) return 0xFFFFFFFFu;
  return uint32_t(d);
}

std::vector<uint8_t> builtin_model(bool landscape) {
  return net::builtin_model_file(landscape ? net::ModelKind::Landscape : net::ModelKind::General);
}

std::optional<ServerModel> downloaded_model(bool landscape) {
  auto f = catalog::model_file(landscape);
  if (!f) return std::nullopt;
  return ServerModel{f->first, f->second};
}

}  // namespace bgeffect
