// Writes a window picture to a JPEG file and reports it on standard error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace widgets {

// RGBA rows from the top; the alpha byte is dropped, not blended. True when the
// file was written ("SHOT {}x{} -> {}"), false after reporting "SHOT FAIL: {}".
bool save_screenshot(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                     const std::filesystem::path& path);

}  // namespace widgets
