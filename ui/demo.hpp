// The demo material of the screenshot mode: the demo picture shown as a running
// session, and the value switches read from the environment.
#pragma once

#include <optional>
#include <string_view>

#include "app/gui_start.hpp"

namespace app_demo {
// VN_DEMO_IMG decoded (PNG or JPEG) as RGBA, else the 1920 x 1080 gradient.
main::WindowIcon demo_picture(std::optional<std::string_view> image_path);
main::WindowIcon gradient();
// VN_DEMO_NOPIC: a decimal 0..255 with an optional "+", else none.
std::optional<uint8_t> parse_nopic(std::string_view text);
}  // namespace app_demo
