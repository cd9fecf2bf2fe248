// Key translations of the session window: a window key to the session protocol's
// Key, keeping a key's press and release together, and key names to virtual keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace app_frame {

enum class KeyKind : uint8_t { Character = 0, Named = 1, None = 2 };
struct KeyCode {
  uint32_t value = 0;
  KeyKind kind = KeyKind::None;
  bool operator==(const KeyCode&) const = default;
};

// `key` is the window's key number (GLFW_KEY_*).
KeyCode key_code(int key);

}  // namespace app_frame

namespace meetfern {

struct KeyRouting {
  std::vector<uint16_t> forwarded, held_back;
};

// True when this key event goes to the host; a release goes where its press went.
bool route_key(KeyRouting& routing, uint16_t key, bool down, bool hold_back);

}  // namespace meetfern

namespace keys {

struct Vk {
  uint16_t vk = 0;
  bool extended = false;
  bool operator==(const Vk&) const = default;
};

// "ctrl", "pagedown", "f10", "x" … to a Windows virtual key; none for unknown names.
std::optional<Vk> key_from_name(std::string_view name);

}  // namespace keys
