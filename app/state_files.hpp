// The two small state files of the configuration folder: name.txt (the device
// name chosen by the user) and viewer-view.txt (the viewer's view mode).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace main {

namespace fs = std::filesystem;

fs::path device_name_path();
// The cleaned name from name.txt, else the PC's own name; never fails.
std::string device_name();
// Stores the cleaned name; an empty cleaned name removes name.txt.
Status set_device_name(std::string_view text);

// View modes: 0 fit to window, 1 one screen pixel per pixel, else zoom in percent.
inline constexpr uint16_t kViewFit = 0;
inline constexpr uint16_t kViewOneToOne = 1;

fs::path viewer_view_path();
// Writes the mode; a failure (e.g. no configuration folder) is dropped.
void save_viewer_view(uint16_t mode);
// The stored mode; 0 when the file is missing or holds anything unknown.
uint16_t load_viewer_view();

// "fit", "1:1" or "z" + percent.
std::string viewer_view_text(uint16_t mode);
// "1:1" -> 1, "z50"/"z75"/"z100"/"z150"/"z200" (optional '+') -> the zoom, else 0.
uint16_t parse_viewer_view(std::string_view text);

}  // namespace main
