// The process-wide background state the camera pipeline reads every turn.
#pragma once

#include <cstdint>
#include <string>

namespace bgeffect::catalog {

// 0: none; 1, 2, 3: an effect is selected; from 3 on the value carries a text.
struct BackgroundState {
  uint32_t kind = 0;
  std::string text;
  bool active() const { return kind >= 1 && kind <= 3; }
};

BackgroundState load_state();
void store_state(BackgroundState state);

}  // namespace bgeffect::catalog
