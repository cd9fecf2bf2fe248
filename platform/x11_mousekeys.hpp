// XKB Mouse Keys (the keypad moves the pointer) and the pointer devices present:
// what the pointer session needs to keep a pointer usable on a PC without mouse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The settings as the Windows MOUSEKEYS record keeps them: flags bit 0 = on,
// bit 1 = available; speeds in pixels per step, time in milliseconds.
struct MouseKeysSettings {
  uint32_t flags = 0;
  uint32_t max_speed = 0;
  uint32_t time_to_max = 0;
  uint32_t ctrl_speed = 0;
  bool operator==(const MouseKeysSettings&) const = default;
};

// Each call opens a short connection; an empty name means $DISPLAY.
std::optional<MouseKeysSettings> x11_get_mouse_keys(const std::string& display = "");
bool x11_set_mouse_keys(const MouseKeysSettings& s, const std::string& display = "");

struct PointerDevices {
  int buttons = -1;     // buttons of the core pointer; -1 unknown
  int real_mice = -1;   // slave pointers other than the XTest one; -1 unknown
};
PointerDevices x11_pointer_devices(const std::string& display = "");

}  // namespace platform
