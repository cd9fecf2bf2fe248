// The 5x7 font of the test picture.
#pragma once

#include <array>
#include <cstdint>

namespace testhost {

// Rows top to bottom, bits 4..0 the columns; none for a character it lacks.
const std::array<uint8_t, 7>* glyph(char32_t c);

}  // namespace testhost
