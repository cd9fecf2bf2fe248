// The key of the current keyboard layout that types a character, with the
// Caps Lock state that decides its shift level.
#pragma once

#include <cstdint>
#include <optional>

#include "host/input_backend.hpp"

namespace hostside {

struct CharKey {
  LayoutKey key;           // virtual key and the layout's shift level (and Ctrl/Alt for AltGr levels)
  bool caps_lock = false;  // Caps Lock is on now
};

// None above U+FFFF and for a character no single key of the layout types.
std::optional<CharKey> char_to_key(InputBackend& backend, uint32_t cp);

}  // namespace hostside
