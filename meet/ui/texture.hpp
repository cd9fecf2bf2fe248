// GUI textures of the meeting pictures: made from RGBA (8 bits per channel) through
// the window's renderer, released with the last handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meet/ui/meet_types.hpp"

namespace meetwindow {

// A texture named `name` of `width` x `height`; null for an empty picture or a
// buffer shorter than width * height * 4. Without a renderer the handle has id 0.
TextureRef load_texture(std::string name, const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
// A handle that releases nothing (a texture someone else owns, or a test's fake id).
TextureRef borrowed_texture(uintptr_t id, uint32_t width, uint32_t height, std::string name = {});

}  // namespace meetwindow
