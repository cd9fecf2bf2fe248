/*
 * Turns one frame's window events into host messages, view commands and a new scroll offset.
 * InputFrame is a read-only snapshot of the frame, InputState carries presses, drags and sent
 * modifiers over to the next one, and results leave through the callbacks and fields of
 * InputEffects. Changed modifiers go out first, then the events in their order, so a key tapped
 * here finds Ctrl or Shift already down at the host.
 */
#include "viewer/session_input.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/overload.hpp"

namespace app_session {
namespace {

constexpr uint16_t kVkC = 0x43, kVkX = 0x58, kVkV = 0x56, kVkDelete = 0x2E, kVkInsert = 0x2D;
constexpr uint32_t kShift = 20, kCtrl = 21, kAlt = 22;

float distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

}  // namespace

// For origin 100 and size 200 a pointer at 150 gives 0.25 × 10000 = 2500. Positions off the
// picture stop at either end, the fraction is cut off, and 0 divided by 0 (NaN) yields 0.
uint32_t map_axis(float p, float origin, float size) {
  float v = (p - origin) / size * 10000.0f;
  if (std::isnan(v)) return 0;
  v = std::clamp(v, 0.0f, 10000.0f);
  return uint32_t(v);
}

int32_t wheel_lines(in::Wheel::Unit unit, float dy) {
  double v = dy;
  if (unit == in::Wheel::Unit::Points) v /= 50.0;
  if (unit == in::Wheel::Unit::Pages) v *= 3.0;
  if (std::isnan(v)) return 0;
  // Halves round away from zero: 120 points are 2.4 and give 2 lines, 25 points give 1, 20 points
  // give 0. The clamp runs in double, which holds both int32 limits exactly, since casting a value
  // out of range is undefined.
  v = std::round(v);
  v = std::clamp(v, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
  return int32_t(v);
}

void translate_input(const InputFrame& f, const std::vector<InputEvent>& events, InputState& s, InputEffects& fx) {
  auto send = [&](proto::Msg m) {
    if (fx.send) fx.send(std::move(m));
  };
  // While game mode holds the input, window keys, clipboard events and plain pointer moves are
  // dropped below; buttons and the wheel still go out, without the test for an open picture.
  const bool grabbed_game = f.session_mode == 1 && f.grabbed;
  const bool ui_keyboard = f.bar_mode || f.local_keys;
  const bool ui_input = grabbed_game || ui_keyboard;
  // Keeps map_axis from dividing by a side shorter than one point.
  const bool too_small = f.drawn.width() < 1 || f.drawn.height() < 1;
  auto inside = [&](Point p) { return !too_small && f.picture.contains(p); };
  auto open_here = [&](Point p) { return inside(p) && f.free_layer && !f.local_keys; };
  auto move_to = [&](Point p) {
    send(proto::MouseMove{int32_t(map_axis(p.x, f.drawn.x0, f.drawn.width())),
                          int32_t(map_axis(p.y, f.drawn.y0, f.drawn.height()))});
  };
  auto vk_tap = [&](uint16_t vk, bool ext) {
    send(proto::KeyVk{vk, ext, true});
    send(proto::KeyVk{vk, ext, false});
  };

  // Modifiers once per frame, whatever the key events say.
  std::pair<bool, bool> mods[] = {{f.mods.shift, s.sent_modifiers.shift},
                                  {f.mods.ctrl, s.sent_modifiers.ctrl},
                                  {f.mods.alt, s.sent_modifiers.alt}};
  uint32_t codes[] = {kShift, kCtrl, kAlt};
  // Only differences travel: Ctrl going down sends one press of code 21, and later frames with
  // Ctrl still held send nothing.
  for (int i = 0; i < 3; ++i)
    if (mods[i].first != mods[i].second) send(proto::Key{codes[i], true, mods[i].first});
  s.sent_modifiers = f.mods;

  // Needs Ctrl+Alt without Shift, outside game mode. The digits work at any zoom, the arrows only
  // while the picture can scroll; otherwise they stay ordinary keys for the host.
  auto view_shortcut = [&](const in::Key& k) -> std::optional<uint8_t> {
    if (f.session_mode == 1 || !k.mods.ctrl || !k.mods.alt || k.mods.shift) return std::nullopt;
    switch (k.key) {
      case GLFW_KEY_1: return 1;
      case GLFW_KEY_2: return 2;
      case GLFW_KEY_3: return 3;
      default: break;
    }
    if (!f.scrollable) return std::nullopt;
    switch (k.key) {
      case GLFW_KEY_LEFT: return 4;
      case GLFW_KEY_RIGHT: return 5;
      case GLFW_KEY_UP: return 6;
      case GLFW_KEY_DOWN: return 7;
      default: return std::nullopt;
    }
  };

  for (const InputEvent& e : events) {
    std::visit(
        base::Overload{
            [&](const in::Copy&) {
              if (!ui_input) vk_tap(kVkC, false);
            },
            [&](const in::Cut&) {
              if (ui_input) return;
              // Without Ctrl the cut is taken as Shift+Delete, so Delete is tapped instead of X.
              if (f.mods.ctrl) vk_tap(kVkX, false);
              else vk_tap(kVkDelete, true);
            },
            [&](const in::Paste& p) {
              if (ui_input) return;
              // Lets the release of V or Insert that follows know the paste has been sent, so it
              // isn't tapped twice.
              s.paste_seen = true;
              // The text goes ahead of the key tap so that the host has it when it pastes. An
              // empty or oversized text is left out, yet the tap still goes.
              if (f.clipboard_sync && !p.text.empty() && p.text.size() <= kMaxClipboardBytes)
                send(proto::Clipboard{p.text});
              if (f.mods.ctrl) vk_tap(kVkV, false);
              else vk_tap(kVkInsert, true);
            },
            [&](const in::Key& k) {
              if (grabbed_game) return;
              auto& held = s.view_keys_held;
              if (k.pressed) {
                if (auto cmd = view_shortcut(k)) {
                  // A held shortcut repeats its press event; the list makes the command run once
                  // per press.
                  if (std::find(held.begin(), held.end(), k.key) == held.end()) {
                    held.push_back(k.key);
                    if (fx.view_command) fx.view_command(*cmd);
                  }
                  return;
                }
              } else if (auto it = std::find(held.begin(), held.end(), k.key); it != held.end()) {
                // The release is swallowed even if Ctrl or Alt went up first, because the host
                // never saw this press.
                held.erase(it);
                return;
              }
              uint16_t id = uint16_t(k.key < 0 ? 0 : k.key);
              bool press_sent = std::find(s.routing.forwarded.begin(), s.routing.forwarded.end(), id) !=
                                s.routing.forwarded.end();
              bool press_held = std::find(s.routing.held_back.begin(), s.routing.held_back.end(), id) !=
                                s.routing.held_back.end();
              // The window turned the press of V or Insert into a paste and never reported it.
              if (!k.pressed && !press_sent && !press_held && !ui_input &&
                  (k.key == GLFW_KEY_V || k.key == GLFW_KEY_INSERT)) {
                if (s.paste_seen) {
                  s.paste_seen = false;
                  return;
                }
                if (k.key == GLFW_KEY_INSERT && k.mods.shift && !k.mods.ctrl) {
                  vk_tap(kVkInsert, true);
                  return;
                }
                if (k.key == GLFW_KEY_V && (k.mods.ctrl || k.mods.super)) {
                  // Super+V, or a Ctrl already gone from this frame's modifiers, leaves Ctrl up at
                  // the host, so it is pressed just around the tap.
                  bool ctrl_now = !s.sent_modifiers.ctrl;
                  if (ctrl_now) send(proto::Key{kCtrl, true, true});
                  vk_tap(kVkV, false);
                  if (ctrl_now) send(proto::Key{kCtrl, true, false});
                  return;
                }
              }
              if (k.repeat) return;
              auto code = app_frame::key_code(k.key);
              if (code.kind == app_frame::KeyKind::None) return;
              // A false answer keeps the key in the window; the call also gets whether the bar or
              // a widget has the keyboard.
              if (!meetfern::route_key(s.routing, id, k.pressed, ui_keyboard)) return;
              send(proto::Key{code.value, code.kind == app_frame::KeyKind::Named, k.pressed});
            },
            [&](const in::PointerMove& m) {
              if (s.drag.phase == 0 || s.drag.phase == 1) {
                // Up to 3 points from the press still count as a click. Past that the picture
                // follows the pointer: 10 points to the right turn a pan of 50 into 40. Only the
                // lower limit is kept here; draw_picture applies the upper one.
                if (distance(s.drag.origin, m.pos) > 3) s.drag.phase = 1;
                if (s.drag.phase == 1) {
                  fx.pan.x = std::max(fx.pan.x - (m.pos.x - s.drag.last.x), 0.0f);
                  fx.pan.y = std::max(fx.pan.y - (m.pos.y - s.drag.last.y), 0.0f);
                  fx.repaint = true;
                }
                s.drag.last = m.pos;
                return;
              }
              if (grabbed_game || !inside(m.pos)) return;
              // With a button held, moves continue even when something floats over the picture, so
              // a drag at the host isn't cut short.
              if ((f.free_layer && !f.local_keys) || s.held_buttons != 0) move_to(m.pos);
            },
            [&](const in::PointerButton& b) {
              uint8_t bit = b.button < 8 ? uint8_t(1u << b.button) : 0;
              if (b.pressed && !grabbed_game && s.drag.phase == 2 && f.session_mode != 1 && f.zoom != 0 &&
                  f.scrollable && open_here(b.pos) && (b.button == 2 || (b.button == 0 && f.pan_mode))) {
                s.drag = PictureDrag{b.pos, b.pos, b.button == 2, 0};
                return;
              }
              if (!b.pressed && (s.drag.phase == 0 || s.drag.phase == 1) && b.button == (s.drag.middle ? 2 : 0)) {
                // A middle press that never became a drag is sent now as a full click at its
                // origin; a left press in pan mode is simply used up.
                bool was_click = s.drag.phase == 0;
                s.drag.phase = 2;
                if (s.drag.middle && was_click) {
                  if (inside(s.drag.origin)) move_to(s.drag.origin);
                  send(proto::MouseButton{2, true});
                  send(proto::MouseButton{2, false});
                }
                return;
              }
              if (b.pressed) {
                if (!grabbed_game && !open_here(b.pos)) return;
                s.held_buttons |= bit;
              } else {
                // A release passes only if its press was forwarded, and then from anywhere, so a
                // button doesn't stay down at the host when the pointer has left the picture.
                if (!(s.held_buttons & bit)) return;
                s.held_buttons &= uint8_t(~bit);
              }
              if (!too_small && !grabbed_game && inside(b.pos)) move_to(b.pos);
              send(proto::MouseButton{b.button, b.pressed});
            },
            [&](const in::Wheel& w) {
              if (!f.pointer) {
                if (!grabbed_game) return;
              } else if (!grabbed_game && !open_here(*f.pointer)) {
                return;
              }
              int32_t lines = wheel_lines(w.unit, w.dy);
              if (lines != 0) send(proto::Wheel{lines});
            },
        },
        e);
  }
}

}  // namespace app_session
