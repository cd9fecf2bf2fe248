// Labels of a given point size and colour for the small screen fragments.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ui_text {

// A colour whose channels are already multiplied by its alpha (as the palette keeps them).
using Rgba = std::array<uint8_t, 4>;

// The toolkit's packed straight-alpha colour of a premultiplied one.
uint32_t straight_color(Rgba premultiplied);

// A label of `points` (scaled with the user's text scale) in `colour`; wraps at
// the current text wrap position when one is set.
void label(std::string_view text, float points, Rgba colour);

}  // namespace ui_text
