#include "platform/vk_keysyms.hpp"

#include <array>

namespace platform {
namespace {

struct VkEntry {
  uint16_t vk;
  uint32_t keysym;
  uint32_t extended_keysym;  // 0: same as keysym
};

// Keysym values from X11/keysymdef.h and XF86keysym.h; kept here as numbers so
// the table needs no X header.
constexpr VkEntry kTable[] = {
    {0x08, 0xff08, 0},           // Back -> BackSpace
    {0x09, 0xff09, 0},           // Tab
    {0x0C, 0xff0b, 0},           // Clear
    {0x0D, 0xff0d, 0xff8d},      // Return / KP_Enter
    {0x10, 0xffe1, 0},           // Shift -> Shift_L
    {0x11, 0xffe3, 0xffe4},      // Control_L / Control_R
    {0x12, 0xffe9, 0xffea},      // Alt_L / Alt_R
    {0x13, 0xff13, 0},           // Pause
    {0x14, 0xffe5, 0},           // Caps_Lock
    {0x1B, 0xff1b, 0},           // Escape
    {0x20, 0x0020, 0},           // space
    {0x21, 0xff55, 0},           // Prior
    {0x22, 0xff56, 0},           // Next
    {0x23, 0xff57, 0},           // End
    {0x24, 0xff50, 0},           // Home
    {0x25, 0xff51, 0},           // Left
    {0x26, 0xff52, 0},           // Up
    {0x27, 0xff53, 0},           // Right
    {0x28, 0xff54, 0},           // Down
    {0x29, 0xff60, 0},           // Select
    {0x2A, 0xff61, 0},           // Print
    {0x2B, 0xff62, 0},           // Execute
    {0x2C, 0xff61, 0},           // Snapshot -> Print
    {0x2D, 0xff63, 0},           // Insert
    {0x2E, 0xffff, 0},           // Delete
    {0x2F, 0xff6a, 0},           // Help
    {0x5B, 0xffeb, 0},           // LWin -> Super_L
    {0x5C, 0xffec, 0},           // RWin -> Super_R
    {0x5D, 0xff67, 0},           // Apps -> Menu
    {0x5F, 0x1008ff2f, 0},       // Sleep
    {0x6A, 0xffaa, 0},           // Multiply
    {0x6B, 0xffab, 0},           // Add
    {0x6C, 0xffac, 0},           // Separator
    {0x6D, 0xffad, 0},           // Subtract
    {0x6E, 0xffae, 0},           // Decimal
    {0x6F, 0xffaf, 0},           // Divide
    {0x90, 0xff7f, 0},           // Num_Lock
    {0x91, 0xff14, 0},           // Scroll_Lock
    {0xA0, 0xffe1, 0},           // LShift
    {0xA1, 0xffe2, 0},           // RShift
    {0xA2, 0xffe3, 0},           // LControl
    {0xA3, 0xffe4, 0},           // RControl
    {0xA4, 0xffe9, 0},           // LMenu
    {0xA5, 0xffea, 0},           // RMenu
    {0xA6, 0x1008ff26, 0},       // Browser back
    {0xA7, 0x1008ff27, 0},       // Browser forward
    {0xA8, 0x1008ff29, 0},       // Browser refresh
    {0xA9, 0x1008ff28, 0},       // Browser stop
    {0xAA, 0x1008ff1b, 0},       // Browser search
    {0xAB, 0x1008ff30, 0},       // Browser favorites
    {0xAC, 0x1008ff18, 0},       // Browser home
    {0xAD, 0x1008ff12, 0},       // Volume mute
    {0xAE, 0x1008ff11, 0},       // Volume down
    {0xAF, 0x1008ff13, 0},       // Volume up
    {0xB0, 0x1008ff17, 0},       // Next track
    {0xB1, 0x1008ff16, 0},       // Previous track
    {0xB2, 0x1008ff15, 0},       // Stop
    {0xB3, 0x1008ff14, 0},       // Play/pause
    {0xB4, 0x1008ff19, 0},       // Mail
    {0xBA, 0x003b, 0},           // OEM_1 -> semicolon
    {0xBB, 0x003d, 0},           // OEM_PLUS -> equal
    {0xBC, 0x002c, 0},           // OEM_COMMA
    {0xBD, 0x002d, 0},           // OEM_MINUS
    {0xBE, 0x002e, 0},           // OEM_PERIOD
    {0xBF, 0x002f, 0},           // OEM_2 -> slash
    {0xC0, 0x0060, 0},           // OEM_3 -> grave
    {0xDB, 0x005b, 0},           // OEM_4 -> bracketleft
    {0xDC, 0x005c, 0},           // OEM_5 -> backslash
    {0xDD, 0x005d, 0},           // OEM_6 -> bracketright
    {0xDE, 0x0027, 0},           // OEM_7 -> apostrophe
    {0xE2, 0x003c, 0},           // OEM_102 -> less
};

}  // namespace

std::optional<uint32_t> vk_to_keysym(uint16_t vk, bool extended) {
  if (vk >= 0x30 && vk <= 0x39) return vk;                        // 0-9
  if (vk >= 0x41 && vk <= 0x5A) return vk + 0x20;                 // a-z
  if (vk >= 0x60 && vk <= 0x69) return 0xffb0 + (vk - 0x60);      // KP_0..KP_9
  if (vk >= 0x70 && vk <= 0x87) return 0xffbe + (vk - 0x70);      // F1..F24
  for (const auto& e : kTable) {
    if (e.vk == vk) return extended && e.extended_keysym ? e.extended_keysym : e.keysym;
  }
  return std::nullopt;
}

std::optional<uint16_t> keysym_to_vk(uint32_t keysym) {
  if (keysym >= 0x30 && keysym <= 0x39) return static_cast<uint16_t>(keysym);
  if (keysym >= 0x61 && keysym <= 0x7a) return static_cast<uint16_t>(keysym - 0x20);
  if (keysym == 0x20) return 0x20;
  for (const auto& e : kTable) {
    if (e.vk >= 0xBA && e.keysym == keysym) return e.vk;
  }
  return std::nullopt;
}

std::optional<uint32_t> char_to_keysym(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return std::nullopt;
  if (cp >= 0xD800 && cp <= 0xDFFF) return std::nullopt;
  if (cp > 0x10FFFF) return std::nullopt;
  if (cp <= 0xff) return static_cast<uint32_t>(cp);
  return 0x01000000u | static_cast<uint32_t>(cp);
}

}  // namespace platform
