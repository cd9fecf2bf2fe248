// The controller's side of in-meeting control: the meeting window's input over
// the shared picture becomes control events ("MouseMove", "KeyVk", ...) for the
// controlled PC. The window fills the toolkit-neutral event records below from
// its GLFW callbacks; everything here is pure and driven by the caller's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace meetfern {

inline constexpr size_t kPasteMaxChars = 32000;

// Logical keys, in the toolkit's order (the order decides which keys type text).
enum class Key : uint16_t {
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space,
  Insert, Delete, Home, End, PageUp, PageDown,
  Copy, Cut, Paste,
  Colon, Comma, Backslash, Slash, Pipe, Questionmark, Exclamationmark,
  OpenBracket, CloseBracket, OpenCurlyBracket, CloseCurlyBracket, Backtick,
  Minus, Period, Plus, Equals, Semicolon, Quote,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
  F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
  BrowserBack,
};

struct Modifiers {
  bool alt = false, ctrl = false, shift = false, command = false;
};

enum class WheelUnit : uint8_t { Points, Lines, Pages };

struct PointerMoved { float x = 0, y = 0; };
// 0 primary, 1 secondary, 2 middle, 3 and 4 the extra buttons.
struct PointerButton { float x = 0, y = 0; uint8_t button = 0; bool pressed = false; };
struct WheelTurn { WheelUnit unit = WheelUnit::Lines; float dx = 0, dy = 0; };
struct KeyPress { Key key = Key::Escape; bool pressed = false; bool repeat = false; Modifiers mods; };
struct TextInput { std::string text; };
struct CopyRequest {};
struct CutRequest {};
struct PasteText { std::string text; };

using InputEvent = std::variant<PointerMoved, PointerButton, WheelTurn, KeyPress, TextInput, CopyRequest,
                                CutRequest, PasteText>;

struct ControlInput {
  std::vector<uint8_t> held_buttons;  // press order, each once
  std::optional<base::Clock::time_point> escape_pressed_at;
  std::optional<std::pair<int32_t, int32_t>> last_sent;
  float wheel_rest = 0;
  bool keyboard_captured = false;
  bool keyboard_released = false;
};

struct Vec2 {
  float x = 0, y = 0;
};

struct PictureMap {
  Vec2 rect_min, rect_max;                      // points
  float aspect = 1;                             // picture width / height
  std::optional<std::pair<Vec2, Vec2>> uv;      // drawn part of the texture; none: all of it
  Vec2 region_min{0, 0}, region_max{1, 1};      // shown part of the controlled area
  bool pointer_over = false;
};

using Position = std::pair<int32_t, int32_t>;

std::optional<Position> map_clamped(const PictureMap& map, float x, float y);
// None when the pointer is more than half a point outside the drawn picture.
std::optional<Position> map_inside(const PictureMap& map, float x, float y);

void flush_move(std::optional<Position>& pending, std::vector<nlohmann::json>& out,
                std::optional<Position>& last_sent);
std::vector<nlohmann::json> vk_tap_messages(uint16_t vk, bool ext, const Modifiers& mods);
// The virtual key and extended flag of a key; none for keys the controlled PC cannot get.
std::optional<std::pair<uint16_t, bool>> key_to_vk(Key key);

std::vector<nlohmann::json> input_to_messages(ControlInput& control, const std::vector<InputEvent>& events,
                                              const PictureMap& map);
// None: the event is not consumed and stays with the window.
std::optional<std::vector<nlohmann::json>> key_event_messages(ControlInput& control, const InputEvent& event,
                                                              const Modifiers& frame_mods,
                                                              base::Clock::time_point now);
std::vector<nlohmann::json> release_buttons_messages(ControlInput& control);
nlohmann::json special_message(uint8_t code);

}  // namespace meetfern
