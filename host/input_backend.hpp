// Where injected input goes: the system's input facility, or a fake in tests.
// What arrives here was decided by the injector; the values came from the
// network, so implementations still ignore what they cannot send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/result.hpp"
#include "host/screen_rect.hpp"

namespace hostside {

struct VkStep {
  uint16_t vk = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const VkStep&) const = default;
};

// A character typed as Unicode. X takes whole code points, so a character
// above U+FFFF is one step, not a surrogate pair.
struct CharStep {
  char32_t cp = 0;
  bool down = false;
  bool operator==(const CharStep&) const = default;
};

using KeyStep = std::variant<VkStep, CharStep>;

// A character the host's layout types with one key, and the modifiers it needs.
struct LayoutKey {
  uint16_t vk = 0;
  bool shift = false, ctrl = false, alt = false;
};

class InputBackend {
 public:
  virtual ~InputBackend() = default;
  virtual bool knows_vk(uint16_t vk) = 0;
  virtual void send_key(const KeyStep& step) = 0;
  virtual std::optional<LayoutKey> layout_key(char32_t cp) = 0;
  virtual bool caps_lock() = 0;
  virtual void move_to(int32_t x, int32_t y) = 0;
  virtual void move_by(int32_t dx, int32_t dy) = 0;
  // 0 left, 1 right, 2 middle, 3 and 4 the extra buttons.
  virtual void button(uint8_t code, bool down) = 0;
  virtual void wheel(int32_t lines) = 0;
  virtual std::optional<Point> cursor() = 0;
  virtual void set_cursor(int32_t x, int32_t y) = 0;
  virtual ScreenRect virtual_desktop() = 0;
  // The secure attention sequence; false when this host cannot send it.
  virtual bool send_sas() = 0;
};

}  // namespace hostside
