/*
 * Turns one remote message into calls on the input backend. Key messages first become a list of
 * steps, which is then sent in order, while pointer, button and wheel messages go to the backend
 * directly. Named keys, raw key codes and buttons that are down are remembered in the injector, so
 * that releases match earlier presses and everything can be let go at once when the gate closes or
 * the session ends. Typed characters and the fixed key combinations press and release within one
 * list and are not remembered.
 */
#include "host/input_injector.hpp"

#include <algorithm>
#include "base/text_format.hpp"
#include <limits>

#include "host/char_key.hpp"
#include "host/host_log.hpp"
#include "host/pointer_session.hpp"

namespace hostside {
namespace {

constexpr uint16_t kShift = 16, kCtrl = 17, kAlt = 18, kTab = 9, kEscape = 27, kWin = 91, kL = 76;

// Saturates instead of wrapping when a screen origin plus an offset leaves the 32-bit range.
int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Maps 0..10000 onto the pixels of one side, rounding to the nearest and never passing the last
// one. With origin 1920 and size 1920, 5000 gives (5000 * 1919 + 5000) / 10000 = 960, so 2880;
// 10000 gives offset 1919. Values outside the range are clamped first, and size 0 is treated as 1.
int64_t axis(int32_t v, int32_t origin, uint32_t size) {
  int64_t c = std::clamp<int64_t>(v, 0, 10000);
  int64_t n = size == 0 ? 1 : size;
  int64_t off = std::min<int64_t>((c * (n - 1) + 5000) / 10000, n - 1);
  return int64_t{origin} + off;
}

void send_steps(InputInjector& inj, const std::vector<KeyStep>& steps) {
  for (const auto& s : steps) inj.backend->send_key(s);
}

std::vector<KeyStep> sequence(std::initializer_list<std::pair<uint16_t, bool>> keys) {
  std::vector<KeyStep> out;
  // Of the keys used here only the Windows key carries the extended flag, as it does in named_key.
  for (auto [vk, down] : keys) out.push_back(VkStep{vk, vk == kWin, down});
  return out;
}

std::optional<std::vector<KeyStep>> special_steps(InputInjector& inj, uint8_t code) {
  switch (code) {
    case 2:
      return sequence({{kCtrl, true}, {kShift, true}, {kEscape, true}, {kEscape, false}, {kShift, false},
                       {kCtrl, false}});
    case 3: return sequence({{kWin, true}, {kWin, false}});
    case 4: return sequence({{kAlt, true}, {kTab, true}, {kTab, false}, {kAlt, false}});
    case 5: return sequence({{kWin, true}, {kL, true}, {kL, false}, {kWin, false}});
    case 6: {
      std::vector<KeyStep> out;
      // Newest first, so a modifier pressed before a key is let go after it.
      for (auto it = inj.held_keys.rbegin(); it != inj.held_keys.rend(); ++it) {
        out.push_back(VkStep{it->vk, it->extended, false});
      }
      inj.held_keys.clear();
      return out;
    }
    default: return std::nullopt;
  }
}

// The press already yields both down and up, so the release gives an empty list: handled, with
// nothing to send. No value means the code is refused, as for surrogates and anything above
// U+10FFFF.
std::optional<std::vector<KeyStep>> char_steps(InputInjector& inj, uint32_t cp, bool down) {
  if (!down) return std::vector<KeyStep>{};
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
  // Control characters would become odd keysyms: not typed.
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return std::nullopt;
  std::optional<CharKey> ck = char_to_key(*inj.backend, cp);
  std::vector<KeyStep> out;
  if (ck) {
    const LayoutKey* lk = &ck->key;
    bool letter = lk->vk >= 65 && lk->vk <= 90;
    // Caps lock inverts shift for the letters A to Z only. With it on, 'A' needs shift but is sent
    // without, and 'a' is sent with shift; a digit key keeps the shift its layout asks for.
    bool shift = lk->shift != (letter && ck->caps_lock);
    if (lk->ctrl) out.push_back(VkStep{kCtrl, false, true});
    if (lk->alt) out.push_back(VkStep{kAlt, false, true});
    if (shift) out.push_back(VkStep{kShift, false, true});
    out.push_back(VkStep{lk->vk, false, true});
    out.push_back(VkStep{lk->vk, false, false});
    if (shift) out.push_back(VkStep{kShift, false, false});
    if (lk->alt) out.push_back(VkStep{kAlt, false, false});
    if (lk->ctrl) out.push_back(VkStep{kCtrl, false, false});
    return out;
  }
  // No key of the host's layout types this character, so it goes out as Unicode.
  out.push_back(CharStep{static_cast<char32_t>(cp), true});
  out.push_back(CharStep{static_cast<char32_t>(cp), false});
  return out;
}

void button_up(InputInjector& inj, uint8_t code) { inj.backend->button(code, false); }

}  // namespace

Point target_pixel(int32_t x, int32_t y, const ScreenRect& rect) {
  return Point{clamp32(axis(x, rect.x, rect.w)), clamp32(axis(y, rect.y, rect.h))};
}

std::optional<HeldKey> named_key(uint32_t code) {
  switch (code) {
    case 1: return HeldKey{8, false};
    case 2: return HeldKey{13, false};
    case 3: return HeldKey{9, false};
    case 4: return HeldKey{27, false};
    case 5: return HeldKey{37, true};
    case 6: return HeldKey{39, true};
    case 7: return HeldKey{38, true};
    case 8: return HeldKey{40, true};
    case 9: return HeldKey{46, true};
    case 10: return HeldKey{36, true};
    case 11: return HeldKey{35, true};
    case 12: return HeldKey{33, true};
    case 13: return HeldKey{34, true};
    case 14: return HeldKey{45, true};
    case 15: return HeldKey{32, false};
    case 20: return HeldKey{16, false};
    case 21: return HeldKey{17, false};
    case 22: return HeldKey{18, false};
    case 23: return HeldKey{91, true};
    default:
      // Codes 30 to 41 are F1 to F12: 30 + 82 = 112 and 41 + 82 = 123.
      if (code >= 30 && code <= 41) return HeldKey{static_cast<uint16_t>(code + 82), false};
      return std::nullopt;
  }
}

// Keeps held_keys in step with what is sent, so the caller must send the result. A repeated press
// is sent again but listed once. A release with no listed press yields nothing.
std::vector<KeyStep> track_key(InputInjector& inj, uint16_t vk, bool extended, bool down) {
  auto it = std::find_if(inj.held_keys.begin(), inj.held_keys.end(), [vk](const HeldKey& k) { return k.vk == vk; });
  if (down) {
    if (it == inj.held_keys.end()) inj.held_keys.push_back({vk, extended});
    return {VkStep{vk, extended, true}};
  }
  if (it == inj.held_keys.end()) return {};
  // Keys are matched by code alone, and the release reuses the flag from the press. A key pressed
  // as extended goes up as extended even if the release message says otherwise.
  bool ext = it->extended;
  inj.held_keys.erase(it);
  return {VkStep{vk, ext, false}};
}

// Builds the steps without sending them. No value means the message is not a key or is refused; an
// empty list means there is nothing to do.
std::optional<std::vector<KeyStep>> inject_named_key(InputInjector& inj, const proto::Msg& msg) {
  if (const auto* k = std::get_if<proto::KeyVk>(&msg)) {
    // A code with no key here is neither sent nor remembered.
    if (!inj.backend->knows_vk(k->vk)) return std::nullopt;
    return track_key(inj, k->vk, k->ext, k->down);
  }
  if (const auto* k = std::get_if<proto::Key>(&msg)) {
    if (k->named) {
      auto nk = named_key(k->code);
      if (!nk) return std::nullopt;
      return track_key(inj, nk->vk, nk->extended, k->down);
    }
    return char_steps(inj, k->code, k->down);
  }
  if (const auto* s = std::get_if<proto::Special>(&msg)) {
    if (s->code < 2 || s->code > 6) return std::nullopt;
    return special_steps(inj, s->code);
  }
  return std::nullopt;
}

void release_held_keys(InputInjector& inj) {
  std::vector<HeldKey> keys;
  // The lists are emptied before sending, so a second call finds nothing to release. Keys go up
  // newest first, then the buttons.
  keys.swap(inj.held_keys);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) inj.backend->send_key(VkStep{it->vk, it->extended, false});
  std::set<uint8_t> buttons;
  buttons.swap(inj.held_buttons);
  for (uint8_t b : buttons) button_up(inj, b);
}

// Only Special messages return a status text, which the gate shows to the host's user; the rest
// return nothing, even when they were ignored.
std::optional<std::string> inject_input(InputInjector& inj, ClipboardSync& clipboard, const proto::Msg& msg,
                                        const ScreenRect& rect, bool clipboard_allowed) {
  InputBackend& b = *inj.backend;
  if (const auto* m = std::get_if<proto::MouseMove>(&msg)) {
    Point p = target_pixel(m->x, m->y, rect);
    ScreenRect vd = b.virtual_desktop();
    b.move_to(p.x, p.y);
    // The pointer is read back after the move and set directly if it is more than one pixel off on
    // either axis. The differences are taken in 64 bits so that far apart coordinates cannot
    // overflow. If the position is unknown, the move stands as it is.
    if (auto at = b.cursor()) {
      if (std::abs(int64_t{at->x} - p.x) > 1 || std::abs(int64_t{at->y} - p.y) > 1) {
        if (inj.corrections_logged <= 4) {
          ++inj.corrections_logged;
          log_capture(base::fmt("input: pointer at {},{} instead of {},{} (screen {}, virtual {},{} {}x{}) - corrected",
                                  at->x, at->y, p.x, p.y, to_log(rect), vd.x, vd.y, vd.w, vd.h));
        }
        b.set_cursor(p.x, p.y);
      }
    }
    if (inj.watch) watch_pointer(*inj.watch);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<proto::MouseDelta>(&msg)) {
    if (m->dx != 0 || m->dy != 0) b.move_by(m->dx, m->dy);
    return std::nullopt;
  }
  if (const auto* m = std::get_if<proto::MouseButton>(&msg)) {
    // Codes of 5 and above become 0 for press and release alike, so the two still match.
    uint8_t c = m->button < 5 ? m->button : 0;
    if (m->down) {
      inj.held_buttons.insert(c);
      b.button(c, true);
    } else if (inj.held_buttons.erase(c)) {
      button_up(inj, c);
    }
    return std::nullopt;
  }
  if (const auto* m = std::get_if<proto::Wheel>(&msg)) {
    if (m->lines != 0) b.wheel(m->lines);
    return std::nullopt;
  }
  if (std::holds_alternative<proto::Key>(msg) || std::holds_alternative<proto::KeyVk>(msg)) {
    if (auto steps = inject_named_key(inj, msg)) send_steps(inj, *steps);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<proto::Special>(&msg)) {
    switch (s->code) {
      case 1:
        return b.send_sas() ? std::string("Ctrl+Alt+Entf gesendet")
                            : std::string("Ctrl+Alt+Entf nicht erlaubt (Host muss als Dienst laufen)");
      // Codes 2 to 5 always yield steps, so the result can be dereferenced unchecked.
      case 2: send_steps(inj, *special_steps(inj, 2)); return "Task-Manager";
      case 3: send_steps(inj, *special_steps(inj, 3)); return "Windows-Taste";
      case 4: send_steps(inj, *special_steps(inj, 4)); return "Alt+Tab";
      case 5: send_steps(inj, *special_steps(inj, 5)); return "Gesperrt";
      // Goes through release_held_keys rather than special_steps, because buttons must be let go
      // as well as keys.
      case 6: release_held_keys(inj); return "Eingaben freigegeben";
      default: return "unbekannt";
    }
  }
  if (const auto* c = std::get_if<proto::Clipboard>(&msg)) {
    if (clipboard_allowed) apply_clipboard_text(clipboard, c->text);
    return std::nullopt;
  }
  return std::nullopt;
}

// Held keys are not sent up in this body; InputGateLoop::finish calls release_held_keys before it
// destroys the injector.
InputInjector::~InputInjector() {
  if (watch) end_pointer_session(*watch);
  stop_input_helper(*this);
}

}  // namespace hostside
