// The SVG loader of the icons, on librsvg and cairo.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace ui {

// Renders an SVG document to RGBA at a pixel size (the icon loader); false when it does not parse.
bool render_svg(std::string_view svg, uint32_t px_w, uint32_t px_h, std::vector<uint8_t>& rgba, uint32_t& out_w,
                uint32_t& out_h);

}  // namespace ui
