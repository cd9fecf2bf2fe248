// Input injection into the X server through XTest: virtual keys through our own
// VK table, characters through the layout or a spare keycode remapped for them,
// pointer moves, buttons and the wheel, and the cursor position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace platform {

struct PointerPos {
  int32_t x = 0, y = 0;
  bool operator==(const PointerPos&) const = default;
};

struct DesktopRect {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
};

// A character that the current layout produces from one key (level 1 or 2).
struct LayoutKey {
  uint16_t vk = 0;
  bool shift = false;
};

// One connection; used by one thread.
class X11Input {
 public:
  // An empty name means $DISPLAY.
  static Result<std::unique_ptr<X11Input>> open(const std::string& display = "");
  ~X11Input();  // gives the remapped spare keycodes back to NoSymbol
  X11Input(const X11Input&) = delete;
  X11Input& operator=(const X11Input&) = delete;

  // False (and nothing sent) for a virtual key we have no keysym for.
  bool key_vk(uint16_t vk, bool extended, bool down);
  // Types a character through a spare keycode mapped to its keysym.
  bool key_char(char32_t cp, bool down);
  std::optional<LayoutKey> layout_key(char32_t cp);
  bool caps_lock();

  void move_to(int32_t x, int32_t y);
  void move_by(int32_t dx, int32_t dy);
  // 0 left, 1 right, 2 middle, 3 first extra, 4 second extra.
  void button(uint8_t code, bool down);
  // Positive is away from the user (up), as on Windows.
  void wheel(int32_t lines);

  std::optional<PointerPos> pointer();
  void warp(int32_t x, int32_t y);
  DesktopRect desktop();
  // Waits until the server has handled everything sent so far.
  void sync();

  // The keycodes this connection may remap for characters (for tests).
  std::optional<uint8_t> remapped_keycode(char32_t cp) const;

 private:
  struct Impl;
  explicit X11Input(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
