// Setting up a window's toolkit context (fonts, the `head` family, the SVG
// loader, the stored appearance) and the window icon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/gui_start.hpp"

struct ImGuiContext;

namespace widgets {

// The font files tried for each font; the first readable one is used.
struct FontFiles {
  std::vector<std::filesystem::path> ui, ui_bold, mono;
  static FontFiles defaults();  // DejaVu Sans, DejaVu Sans Bold, DejaVu Sans Mono
};

struct StyleReport {
  bool ui_registered = false, bold_registered = false;
  std::filesystem::path ui_file, bold_file;
};

// Fonts, the `head` family, the SVG loader (once per context) and the stored
// appearance. A second call on the same context changes nothing.
StyleReport install_style(ImGuiContext* context);
StyleReport install_style(ImGuiContext* context, const FontFiles& files);

// A PNG's picture and the built-in logo's (1 x 1 of #38BDF8 when it does not decode).
main::WindowIcon decode_png_icon(std::span<const uint8_t> png);
main::WindowIcon window_icon();

}  // namespace widgets
