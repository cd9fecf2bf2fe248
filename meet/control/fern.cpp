/*
 * Converts a window's pointer, wheel and key events into JSON messages, with positions on a grid
 * of 0 to 10000 over the controlled area. input_to_messages works through a batch of events and
 * acts on pointer and wheel, while key_event_messages takes one keyboard or clipboard event at a
 * time. Both work on the same ControlInput: a press inside the picture sets keyboard_captured, and
 * without it key_event_messages consumes nothing. Moves wait in a pending position that is flushed
 * before a button or wheel message, so that message takes effect at the latest mapped place.
 */
#include "meet/control/fern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"

namespace meetfern {

using json = nlohmann::json;

namespace {

// NaN counts as the lower bound, so a broken coordinate never reaches an integer cast.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

struct Drawn {
  Vec2 min, size;
};

// Centres the largest rectangle of the picture's aspect inside the given one. With 800 x 600
// points and aspect 2, w / c is 400, so the result is 800 x 400 with 100 points free above and
// below.
std::optional<Drawn> drawn_rect(const PictureMap& map) {
  const float c = std::fmax(map.aspect, 0.05f);
  const float w = map.rect_max.x - map.rect_min.x, h = map.rect_max.y - map.rect_min.y;
  const Vec2 m{(map.rect_min.x + map.rect_max.x) / 2, (map.rect_min.y + map.rect_max.y) / 2};
  Vec2 size = h < w / c ? Vec2{c * h, h} : Vec2{w, w / c};
  // Written as negated comparisons so that NaN sizes are turned away too; the divisions in
  // map_point rely on sides of at least one point.
  if (!(size.x >= 1.0f) || !(size.y >= 1.0f)) return std::nullopt;
  return Drawn{{m.x - size.x / 2, m.y - size.y / 2}, size};
}

// Limits the value while it is still a float, because casting one outside the integer's range is
// undefined. NaN becomes 0, and 0.25 becomes 2500.
int32_t to_units(float v) {
  const float r = std::round(v * 10000.0f);
  return static_cast<int32_t>(std::fmin(std::fmax(r, 0.0f), 10000.0f));
}

std::optional<Position> map_point(const PictureMap& map, float x, float y, bool inside_only) {
  const auto d = drawn_rect(map);
  if (!d) return std::nullopt;
  float nx = (x - d->min.x) / d->size.x, ny = (y - d->min.y) / d->size.y;
  if (inside_only) {
    // Half a point as a fraction of the picture: at 400 points width the tolerance is 0.00125 on
    // either side. Hits within it are pulled onto the edge by the clamp below.
    const float tx = 0.5f / d->size.x, ty = 0.5f / d->size.y;
    if (!(nx >= -tx && nx <= 1 + tx && ny >= -ty && ny <= 1 + ty)) return std::nullopt;
  }
  nx = clamp01(nx);
  ny = clamp01(ny);
  // The fraction of the drawn picture goes first through the texture part, then through the
  // region. For example nx 0.5 with uv 0 to 0.5 gives 0.25, and a region from 0.2 to 0.6 turns
  // that into 0.3, sent as 3000.
  const Vec2 uv0 = map.uv ? map.uv->first : Vec2{0, 0}, uv1 = map.uv ? map.uv->second : Vec2{1, 1};
  const float ux = nx * (uv1.x - uv0.x) + uv0.x, uy = ny * (uv1.y - uv0.y) + uv0.y;
  const float vx = ux * (map.region_max.x - map.region_min.x) + map.region_min.x;
  const float vy = uy * (map.region_max.y - map.region_min.y) + map.region_min.y;
  return Position{to_units(vx), to_units(vy)};
}

json key_vk(uint16_t vk, bool ext, bool down) { return json{{"t", "KeyVk"}, {"vk", vk}, {"ext", ext}, {"down", down}}; }

json mouse_button(uint8_t button, bool down) { return json{{"t", "MouseButton"}, {"button", button}, {"down", down}}; }

bool is_control_char(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

bool is_function_key(Key k) { return k >= Key::F1 && k <= Key::F24; }

// Depends on the order of Key: whatever follows PageDown counts as text except F1 to F24. Space
// stands before PageDown and so needs its own test. A new key inserted into the enum is classified
// by its place.
bool types_text(Key k) {
  return k == Key::Space || (k > Key::PageDown && !is_function_key(k));
}

}  // namespace

std::optional<Position> map_clamped(const PictureMap& map, float x, float y) { return map_point(map, x, y, false); }

std::optional<Position> map_inside(const PictureMap& map, float x, float y) { return map_point(map, x, y, true); }

// Sends the waiting position unless it equals the last one sent, and empties pending in either
// case. An empty last_sent differs from every position, so the first move goes out.
void flush_move(std::optional<Position>& pending, std::vector<json>& out, std::optional<Position>& last_sent) {
  if (pending && pending != last_sent) {
    out.push_back(json{{"t", "MouseMove"}, {"x", pending->first}, {"y", pending->second}});
    last_sent = pending;
  }
  pending.reset();
}

std::optional<std::pair<uint16_t, bool>> key_to_vk(Key key) {
  using P = std::pair<uint16_t, bool>;
  // The three range checks need these enumerators to stay contiguous and ascending: Num3 gives 48
  // + 3 = 51, F5 gives 112 + 4 = 116.
  if (key >= Key::Num0 && key <= Key::Num9)
    return P{static_cast<uint16_t>(48 + (static_cast<int>(key) - static_cast<int>(Key::Num0))), false};
  if (key >= Key::A && key <= Key::Z)
    return P{static_cast<uint16_t>(65 + (static_cast<int>(key) - static_cast<int>(Key::A))), false};
  if (is_function_key(key))
    return P{static_cast<uint16_t>(112 + (static_cast<int>(key) - static_cast<int>(Key::F1))), false};
  switch (key) {
    case Key::ArrowDown: return P{40, true};
    case Key::ArrowLeft: return P{37, true};
    case Key::ArrowRight: return P{39, true};
    case Key::ArrowUp: return P{38, true};
    case Key::Escape: return P{27, false};
    case Key::Tab: return P{9, false};
    case Key::Backspace: return P{8, false};
    case Key::Enter: return P{13, false};
    case Key::Space: return P{32, false};
    case Key::Insert: return P{45, true};
    case Key::Delete: return P{46, true};
    case Key::Home: return P{36, true};
    case Key::End: return P{35, true};
    case Key::PageUp: return P{33, true};
    case Key::PageDown: return P{34, true};
    case Key::Comma: return P{188, false};
    case Key::Backslash: return P{220, false};
    case Key::Slash: return P{191, false};
    case Key::OpenBracket: return P{219, false};
    case Key::CloseBracket: return P{221, false};
    case Key::Backtick: return P{192, false};
    case Key::Minus: return P{189, false};
    case Key::Period: return P{190, false};
    case Key::Plus: return P{187, false};
    // Plus and Equals share a code, so the receiver can tell them apart only by the shift state
    // sent around the tap.
    case Key::Equals: return P{187, false};
    case Key::Semicolon: return P{186, false};
    case Key::Quote: return P{222, false};
    default: return std::nullopt;
  }
}

// Wraps the key in its modifiers and lets them go in reverse order, so nothing stays down
// afterwards. Ctrl+Shift+A gives 162, 160 and 65 down, then 65, 160 and 162 up.
std::vector<json> vk_tap_messages(uint16_t vk, bool ext, const Modifiers& mods) {
  std::vector<std::pair<uint16_t, bool>> held;
  if (mods.ctrl) held.emplace_back(162, false);
  if (mods.alt) held.emplace_back(164, false);
  if (mods.shift) held.emplace_back(160, false);
  if (mods.command) held.emplace_back(91, true);
  std::vector<json> out;
  for (const auto& [k, e] : held) out.push_back(key_vk(k, e, true));
  out.push_back(key_vk(vk, ext, true));
  out.push_back(key_vk(vk, ext, false));
  for (auto it = held.rbegin(); it != held.rend(); ++it) out.push_back(key_vk(it->first, it->second, false));
  return out;
}

json special_message(uint8_t code) { return json{{"t", "Special"}, {"code", code}}; }

// Keeps the order of the events but merges moves that follow each other: three moves in a row
// leave one MouseMove with the last position.
std::vector<json> input_to_messages(ControlInput& control, const std::vector<InputEvent>& events,
                                    const PictureMap& map) {
  std::vector<json> out;
  std::optional<Position> pending;
  auto flush = [&] { flush_move(pending, out, control.last_sent); };
  auto held = [&](uint8_t b) {
    return std::find(control.held_buttons.begin(), control.held_buttons.end(), b) != control.held_buttons.end();
  };
  for (const auto& event : events) {
    std::visit(base::Overload{
                   [&](const PointerMoved& m) {
                     std::optional<Position> p;
                     // During a drag the pointer may leave the picture, and its position then
                     // sticks to the edge. With no button held, only moves inside the picture
                     // count.
                     if (!control.held_buttons.empty()) p = map_clamped(map, m.x, m.y);
                     else if (map.pointer_over) p = map_inside(map, m.x, m.y);
                     if (p) pending = p;
                   },
                   [&](const PointerButton& b) {
                     if (!b.pressed) {
                       // A release whose press was never forwarded, such as one that began outside
                       // the picture, is dropped.
                       if (!held(b.button)) return;
                       // The release goes out even when the pointer is outside or cannot be
                       // mapped, since otherwise the button would stay down on the controlled PC.
                       if (auto p = map_clamped(map, b.x, b.y)) pending = p;
                       flush();
                       std::erase(control.held_buttons, b.button);
                       out.push_back(mouse_button(b.button, false));
                       return;
                     }
                     const auto p = map.pointer_over ? map_inside(map, b.x, b.y) : std::nullopt;
                     if (p) {
                       pending = p;
                       flush();
                       if (!held(b.button)) control.held_buttons.push_back(b.button);
                       out.push_back(mouse_button(b.button, true));
                       control.keyboard_captured = true;
                       control.keyboard_released = false;
                     } else if (control.keyboard_captured) {
                       // The first press outside gives the keyboard back to the window. Further
                       // ones send nothing, because keyboard_captured is already false.
                       flush();
                       control.keyboard_captured = false;
                       control.escape_pressed_at.reset();
                       out.push_back(special_message(6));
                     }
                   },
                   [&](const WheelTurn& w) {
                     if (!map.pointer_over || !std::isfinite(w.dy)) return;
                     const float lines = w.unit == WheelUnit::Points  ? w.dy / 50.0f
                                         : w.unit == WheelUnit::Lines ? w.dy
                                                                      : 3.0f * w.dy;
                     if (!std::isfinite(lines)) return;
                     // Fractions add up across events and batches. Two turns of 30 points are 0.6
                     // lines each: the first sends nothing, the second reaches 1.2, sends 1 and
                     // keeps 0.2.
                     control.wheel_rest += lines;
                     if (!std::isfinite(control.wheel_rest)) control.wheel_rest = 0;
                     const float t = std::trunc(control.wheel_rest);
                     if (t == 0) return;
                     control.wheel_rest -= t;
                     flush();
                     // The whole of t has already left wheel_rest, so lines beyond 20 are dropped
                     // and not sent later: a turn of 35 sends 20. The limit also keeps the cast in
                     // range.
                     const float c = std::fmin(std::fmax(t, -20.0f), 20.0f);
                     out.push_back(json{{"t", "Wheel"}, {"lines", static_cast<int32_t>(c)}});
                   },
                   [](const auto&) {},
               },
               event);
  }
  // Sends the move left over when no button or wheel event came after it.
  flush();
  return out;
}

// An empty list differs from none: the event is consumed, but there is nothing to send.
std::optional<std::vector<json>> key_event_messages(ControlInput& control, const InputEvent& event,
                                                    const Modifiers& frame_mods, base::Clock::time_point now) {
  if (!control.keyboard_captured) return std::nullopt;
  const Modifiers ctrl_only{.ctrl = true};
  return std::visit(
      base::Overload{
          [&](const CopyRequest&) -> std::optional<std::vector<json>> { return vk_tap_messages(67, false, ctrl_only); },
          [&](const CutRequest&) -> std::optional<std::vector<json>> { return vk_tap_messages(88, false, ctrl_only); },
          [&](const PasteText& p) -> std::optional<std::vector<json>> {
            std::vector<json> out;
            auto cps = base::utf8_decode(p.text);
            // Cuts by code points rather than bytes, so no character is split.
            if (cps.size() > kPasteMaxChars) cps.resize(kPasteMaxChars);
            // The text has to arrive ahead of the Ctrl+V tap, which would otherwise paste the
            // receiver's older clipboard.
            if (!cps.empty()) out.push_back(json{{"t", "Clipboard"}, {"text", base::utf8_encode(cps)}});
            auto tap = vk_tap_messages(86, false, ctrl_only);
            out.insert(out.end(), tap.begin(), tap.end());
            return out;
          },
          [&](const TextInput& t) -> std::optional<std::vector<json>> {
            std::vector<json> out;
            // With these modifiers down the KeyPress branch sends the key as a shortcut, and the
            // text would double it.
            if (frame_mods.alt || frame_mods.ctrl || frame_mods.command) return out;
            for (char32_t c : base::utf8_decode(t.text)) {
              if (is_control_char(c)) continue;
              out.push_back(json{{"t", "Key"}, {"code", static_cast<uint32_t>(c)}, {"named", false}, {"down", true}});
              out.push_back(json{{"t", "Key"}, {"code", static_cast<uint32_t>(c)}, {"named", false}, {"down", false}});
            }
            return out;
          },
          [&](const KeyPress& k) -> std::optional<std::vector<json>> {
            std::vector<json> out;
            // Escape is decided on release: a tap of 300 ms is forwarded, one held for 800 ms or
            // longer is not. Repeats leave the start time alone, so holding the key cannot restart
            // the measurement.
            if (k.key == Key::Escape) {
              if (k.pressed) {
                if (!k.repeat && !control.escape_pressed_at) control.escape_pressed_at = now;
                return out;
              }
              const auto at = std::exchange(control.escape_pressed_at, std::nullopt);
              if (at && now - *at < std::chrono::milliseconds(800)) return vk_tap_messages(27, false, k.mods);
              return out;
            }
            // The press already sent a full tap, so the release adds nothing. A repeated press
            // sends another tap.
            if (!k.pressed) return out;
            // Plain or shifted text keys are left to TextInput, which carries the character
            // actually typed; sending both would type it twice.
            if (!k.mods.alt && !k.mods.ctrl && !k.mods.command && types_text(k.key)) return out;
            const auto vk = key_to_vk(k.key);
            if (!vk) return out;
            return vk_tap_messages(vk->first, vk->second, k.mods);
          },
          [](const auto&) -> std::optional<std::vector<json>> { return std::nullopt; },
      },
      event);
}

// Lets go of each held button in press order and resets the capture, Escape and wheel state. The
// special message goes out even when no button was held. last_sent stays, so an unchanged position
// is not sent again.
std::vector<json> release_buttons_messages(ControlInput& control) {
  std::vector<json> out;
  for (uint8_t b : control.held_buttons) out.push_back(mouse_button(b, false));
  out.push_back(special_message(6));
  control.held_buttons.clear();
  control.keyboard_captured = false;
  control.escape_pressed_at.reset();
  control.wheel_rest = 0;
  return out;
}

}  // namespace meetfern
