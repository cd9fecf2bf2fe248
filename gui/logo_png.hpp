// The program logo: a 256 x 256 RGBA PNG.
#pragma once

#include <cstdint>
#include <span>

namespace widgets {

std::span<const uint8_t> logo_png();

}  // namespace widgets
