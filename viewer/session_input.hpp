// The session window's mouse and keyboard events of one frame, turned into
// session messages for the host.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/msg.hpp"
#include "viewer/keys.hpp"

namespace app_session {

struct Point {
  float x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
  bool contains(Point p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  bool operator==(const Rect&) const = default;
};

struct Mods {
  bool ctrl = false, shift = false, alt = false, super = false;
  bool operator==(const Mods&) const = default;
};

namespace in {
struct Key { int key = 0; bool pressed = false, repeat = false; Mods mods; };
struct Copy {};
struct Cut {};
struct Paste { std::string text; };
struct PointerMove { Point pos; };
struct PointerButton { Point pos; uint8_t button = 0; bool pressed = false; };
struct Wheel {
  enum class Unit : uint8_t { Points, Lines, Pages } unit = Unit::Points;
  float dy = 0;
};
}  // namespace in
using InputEvent = std::variant<in::Key, in::Copy, in::Cut, in::Paste, in::PointerMove, in::PointerButton, in::Wheel>;

// What the frame knows when the events are translated.
struct InputFrame {
  Rect drawn;    // where the whole picture was drawn
  Rect picture;  // its visible part
  bool pan_mode = false, bar_mode = false;
  uint16_t zoom = 0;
  bool scrollable = false;
  uint8_t session_mode = 0;  // 1 game
  bool grabbed = false;      // the input-grab flag
  bool local_keys = false;   // a widget of the window holds the keyboard focus
  bool free_layer = true;    // nothing floats under the pointer
  bool clipboard_sync = true;
  Mods mods;                     // the window's modifier state now
  std::optional<Point> pointer;  // the latest pointer position
};

struct PictureDrag {
  Point origin, last;
  bool middle = false;
  uint8_t phase = 2;  // 0 pressed, 1 dragging, 2 idle
};

struct InputState {
  meetfern::KeyRouting routing;
  bool paste_seen = false;
  uint8_t held_buttons = 0;
  Mods sent_modifiers;
  std::vector<int> view_keys_held;
  PictureDrag drag;
};

struct InputEffects {
  std::function<void(proto::Msg)> send;
  std::function<void(uint8_t)> view_command;
  Point pan;             // in and out: the zoomed picture's scroll offset
  bool repaint = false;  // out: draw the next frame at once
};

inline constexpr uint32_t kMaxClipboardBytes = 262'144;

// A position on the drawn picture in 1/10000 of its size, 0 … 10000.
uint32_t map_axis(float p, float origin, float size);
// Wheel lines of a vertical delta: points / 50, lines as they are, pages × 3.
int32_t wheel_lines(in::Wheel::Unit unit, float dy);

void translate_input(const InputFrame& frame, const std::vector<InputEvent>& events, InputState& state,
                     InputEffects& fx);

}  // namespace app_session
