// Windows virtual-key codes (as the viewer sends them) mapped to X keysyms.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// The keysym for a virtual key; the extended flag picks the right-hand or keypad
// variant where Windows tells them apart that way. None for codes we do not know.
std::optional<uint32_t> vk_to_keysym(uint16_t vk, bool extended);

// The virtual key whose unshifted key produces this keysym (letters, digits,
// punctuation, space); none otherwise. Used to type characters as real keys.
std::optional<uint16_t> keysym_to_vk(uint32_t keysym);

// The keysym of a character: Latin-1 keysyms are the code point, others use the
// Unicode keysym range. None for control characters and non-characters.
std::optional<uint32_t> char_to_keysym(char32_t cp);

}  // namespace platform
