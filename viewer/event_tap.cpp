/*
 * Translates one frame's window events into the session's event list, in their order. An input
 * event yields at most one session event, and kinds without a handler are dropped. The clipboard
 * combinations are recognised on the press only, so their releases still come out as plain key
 * events.
 */
#include "viewer/event_tap.hpp"

#include <GLFW/glfw3.h>

#include "base/overload.hpp"

namespace app_session {
namespace {

Mods mods_of(int m) {
  return Mods{(m & GLFW_MOD_CONTROL) != 0, (m & GLFW_MOD_SHIFT) != 0, (m & GLFW_MOD_ALT) != 0,
              (m & GLFW_MOD_SUPER) != 0};
}

template <class T>
void add(std::vector<InputEvent>& out, T value) {
  // Names the variant alternative outright, so no implicit conversion can pick another one.
  out.emplace_back(std::in_place_type<T>, std::move(value));
}

}  // namespace

std::vector<InputEvent> session_events(const std::vector<main::InputEvent>& events,
                                       const std::function<std::string()>& clipboard) {
  std::vector<InputEvent> out;
  for (const main::InputEvent& e : events) {
    std::visit(base::Overload{
                   [&](const main::PointerMoved& m) { add(out, in::PointerMove{{m.x, m.y}}); },
                   [&](const main::PointerButton& b) {
                     // Checked before the cast, which would turn -1 into 255.
                     if (b.button >= 0 && b.button <= 4)
                       add(out, in::PointerButton{{b.x, b.y}, uint8_t(b.button), b.down});
                   },
                   [&](const main::Scrolled& s) {
                     // Only vertical scrolling is passed on; a purely sideways scroll yields
                     // nothing.
                     if (s.dy != 0) add(out, in::Wheel{in::Wheel::Unit::Lines, s.dy});
                   },
                   [&](const main::KeyChanged& k) {
                     Mods mods = mods_of(k.mods);
                     // Exact combinations matter: Ctrl+Shift+C is no copy and goes on as a key
                     // event.
                     bool only_ctrl = mods.ctrl && !mods.alt && !mods.shift;
                     bool only_shift = mods.shift && !mods.ctrl && !mods.alt;
                     if (k.down && only_ctrl && k.key == GLFW_KEY_C) {
                       add(out, in::Copy{});
                     } else if (k.down && ((only_ctrl && k.key == GLFW_KEY_X) ||
                                           (only_shift && k.key == GLFW_KEY_DELETE))) {
                       add(out, in::Cut{});
                     } else if (k.down && ((only_ctrl && k.key == GLFW_KEY_V) ||
                                           (only_shift && k.key == GLFW_KEY_INSERT))) {
                       // No text on the clipboard: no paste; the key's release sends the combination.
                       std::string text = clipboard ? clipboard() : std::string();
                       if (!text.empty()) add(out, in::Paste{std::move(text)});
                     } else if (k.key != GLFW_KEY_UNKNOWN) {
                       // Also reached by the release of C after a copy, because the branches above
                       // need k.down.
                       add(out, in::Key{k.key, k.down, false, mods});
                     }
                   },
                   [](const auto&) {},
               },
               e);
  }
  return out;
}

}  // namespace app_session
