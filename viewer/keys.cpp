/*
 * Holds three independent key helpers: key_code maps GLFW key numbers to a value and its kind,
 * route_key decides whether a key event is forwarded, and key_from_name maps written names to
 * Windows virtual keys. The two translations keep no state; route_key works on the lists its
 * caller passes in, so the same KeyRouting must be used for a key's press and release.
 */
#include "viewer/keys.hpp"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <charconv>
#include <string>

namespace app_frame {

KeyCode key_code(int key) {
  auto named = [](uint32_t v) { return KeyCode{v, KeyKind::Named}; };
  auto ch = [](char c) { return KeyCode{uint32_t(static_cast<unsigned char>(c)), KeyKind::Character}; };
  switch (key) {
    case GLFW_KEY_BACKSPACE: return named(1);
    case GLFW_KEY_ENTER: case GLFW_KEY_KP_ENTER: return named(2);
    case GLFW_KEY_TAB: return named(3);
    case GLFW_KEY_ESCAPE: return named(4);
    case GLFW_KEY_LEFT: return named(5);
    case GLFW_KEY_RIGHT: return named(6);
    case GLFW_KEY_UP: return named(7);
    case GLFW_KEY_DOWN: return named(8);
    case GLFW_KEY_DELETE: return named(9);
    case GLFW_KEY_HOME: return named(10);
    case GLFW_KEY_END: return named(11);
    case GLFW_KEY_PAGE_UP: return named(12);
    case GLFW_KEY_PAGE_DOWN: return named(13);
    case GLFW_KEY_INSERT: return named(14);
    case GLFW_KEY_SPACE: return named(15);
    case GLFW_KEY_COMMA: return ch(',');
    case GLFW_KEY_BACKSLASH: return ch('\\');
    case GLFW_KEY_SLASH: case GLFW_KEY_KP_DIVIDE: return ch('/');
    case GLFW_KEY_LEFT_BRACKET: return ch('[');
    case GLFW_KEY_RIGHT_BRACKET: return ch(']');
    case GLFW_KEY_GRAVE_ACCENT: return ch('`');
    case GLFW_KEY_MINUS: case GLFW_KEY_KP_SUBTRACT: return ch('-');
    case GLFW_KEY_PERIOD: case GLFW_KEY_KP_DECIMAL: return ch('.');
    case GLFW_KEY_KP_ADD: return ch('+');
    case GLFW_KEY_EQUAL: case GLFW_KEY_KP_EQUAL: return ch('=');
    case GLFW_KEY_SEMICOLON: return ch(';');
    case GLFW_KEY_APOSTROPHE: return ch('\'');
    default: break;
  }
  // Letters come out in lower case whatever Shift does, since only the key number is known here:
  // GLFW_KEY_Q gives 'q'.
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return ch(char('a' + (key - GLFW_KEY_A)));
  if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) return ch(char('0' + (key - GLFW_KEY_0)));
  if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9) return ch(char('0' + (key - GLFW_KEY_KP_0)));
  // The function keys form one run of named values: F1 gives 30 and F12 gives 41.
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) return named(uint32_t(key - GLFW_KEY_F1 + 1 + 29));
  // An unmapped key yields value 0 with KeyKind::None, which callers can tell from a real key.
  return {};
}

}  // namespace app_frame

namespace meetfern {
namespace {

bool take(std::vector<uint16_t>& list, uint16_t key) {
  auto it = std::find(list.begin(), list.end(), key);
  if (it == list.end()) return false;
  *it = list.back();
  list.pop_back();
  return true;
}

bool contains(const std::vector<uint16_t>& list, uint16_t key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

}  // namespace

// The route is fixed at the first press. If hold_back changes while the key is down, repeats and
// the release still go the old way, so the host sees no press without its release.
bool route_key(KeyRouting& r, uint16_t key, bool down, bool hold_back) {
  if (down) {
    if (contains(r.forwarded, key)) return true;
    // A key already held back stays so on repeats, even once hold_back is false.
    if (!hold_back && !contains(r.held_back, key)) {
      r.forwarded.push_back(key);
      return true;
    }
    if (!contains(r.held_back, key)) r.held_back.push_back(key);
    return false;
  }
  if (take(r.forwarded, key)) return true;
  if (take(r.held_back, key)) return false;
  // A release with no recorded press is forwarded.
  return true;
}

}  // namespace meetfern

namespace keys {

// Surrounding ASCII blanks are ignored, but case counts for the longer names: "ctrl" is found,
// "Ctrl" is not.
std::optional<Vk> key_from_name(std::string_view name) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  struct Row {
    std::initializer_list<std::string_view> names;
    Vk vk;
  };
  static const Row rows[] = {
      {{"alt"}, {18, false}},
      {{"ctrl", "strg", "control"}, {17, false}},
      {{"shift"}, {16, false}},
      {{"win", "cmd", "meta", "super", "windows"}, {91, true}},
      {{"tab"}, {9, false}},
      {{"esc", "escape"}, {27, false}},
      {{"enter", "return"}, {13, false}},
      {{"space"}, {32, false}},
      {{"backspace"}, {8, false}},
      {{"del", "entf", "delete"}, {46, true}},
      {{"ins", "insert"}, {45, true}},
      {{"home", "pos1"}, {36, true}},
      {{"end"}, {35, true}},
      {{"pgup", "pageup"}, {33, true}},
      {{"pgdn", "pagedown"}, {34, true}},
      {{"up"}, {38, true}},
      {{"down"}, {40, true}},
      {{"left"}, {37, true}},
      {{"right"}, {39, true}},
      {{"apps", "menu"}, {93, true}},
      {{"print", "printscreen"}, {44, true}},
  };
  for (const Row& r : rows)
    for (std::string_view n : r.names)
      if (n == name) return r.vk;
  // Needs two characters, so a lone "f" is treated as the letter further down.
  if (name.size() >= 2 && name[0] == 'f') {
    std::string_view num = name.substr(1);
    // from_chars accepts no plus sign, so one is removed first: "f+5" gives the same key as "f5".
    if (num.starts_with('+')) num.remove_prefix(1);
    unsigned n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The number must use up the whole rest and lie in 1 to 12: "f10" gives 111 + 10 = 121, while
    // "f1x" and "f13" give none.
    if (!num.empty() && ec == std::errc() && end == num.data() + num.size() && n >= 1 && n <= 12)
      return Vk{uint16_t(111 + n), false};
    return std::nullopt;
  }
  if (name.size() == 1) {
    char c = name[0];
    // Virtual keys of letters equal their upper-case ASCII codes, so "x" and "X" both give 88.
    if (c >= 'a' && c <= 'z') return Vk{uint16_t(c - 'a' + 'A'), false};
    if (c >= 'A' && c <= 'Z') return Vk{uint16_t(c), false};
    if (c >= '0' && c <= '9') return Vk{uint16_t(c), false};
  }
  return std::nullopt;
}

}  // namespace keys
