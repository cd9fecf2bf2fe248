/*
 * Asks the backend for the layout key of a character up to U+FFFF and adds the present Caps Lock
 * state.
 */
#include "host/char_key.hpp"

namespace hostside {

std::optional<CharKey> char_to_key(InputBackend& backend, uint32_t cp) {
  if (cp > 0xFFFF) return std::nullopt;
  auto lk = backend.layout_key(static_cast<char32_t>(cp));
  if (!lk) return std::nullopt;
  return CharKey{*lk, backend.caps_lock()};
}

}  // namespace hostside
