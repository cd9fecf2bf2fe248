#include "viewer/event_tap.hpp"

#include <GLFW/glfw3.h>

#include <mutex>

namespace app_session {
namespace {

struct Tap {
  std::mutex mu;
  std::vector<InputEvent> events;
  std::vector<std::filesystem::path> drops;
  bool close_requested = false;
  GLFWkeyfun key = nullptr;
  GLFWmousebuttonfun button = nullptr;
  GLFWcursorposfun pos = nullptr;
  GLFWscrollfun scroll = nullptr;
  GLFWdropfun drop = nullptr;
  Point last;
};

Tap& tap() {
  static Tap t;
  return t;
}

Mods mods_of(int m) {
  return Mods{(m & GLFW_MOD_CONTROL) != 0, (m & GLFW_MOD_SHIFT) != 0, (m & GLFW_MOD_ALT) != 0,
              (m & GLFW_MOD_SUPER) != 0};
}

void push(InputEvent e) {
  std::lock_guard lk(tap().mu);
  tap().events.push_back(std::move(e));
}

void on_key(GLFWwindow* w, int key, int scancode, int action, int m) {
  Mods mods = mods_of(m);
  bool only_ctrl = mods.ctrl && !mods.alt && !mods.shift;
  bool only_shift = mods.shift && !mods.ctrl && !mods.alt;
  if (action == GLFW_PRESS && only_ctrl && key == GLFW_KEY_C) {
    push(in::Copy{});
  } else if (action == GLFW_PRESS && ((only_ctrl && key == GLFW_KEY_X) || (only_shift && key == GLFW_KEY_DELETE))) {
    push(in::Cut{});
  } else if (action == GLFW_PRESS && ((only_ctrl && key == GLFW_KEY_V) || (only_shift && key == GLFW_KEY_INSERT))) {
    const char* text = glfwGetClipboardString(w);
    // No text on the clipboard: no paste; the key's release sends the combination.
    if (text && *text) push(in::Paste{text});
  } else if (key != GLFW_KEY_UNKNOWN) {
    push(in::Key{key, action != GLFW_RELEASE, action == GLFW_REPEAT, mods});
  }
  if (tap().key) tap().key(w, key, scancode, action, m);
}

void on_button(GLFWwindow* w, int button, int action, int m) {
  // Window buttons 0 left, 1 right, 2 middle, 3 and 4 the extra buttons: the session's numbers.
  if (button >= 0 && button <= 4) push(in::PointerButton{tap().last, uint8_t(button), action == GLFW_PRESS});
  if (tap().button) tap().button(w, button, action, m);
}

void on_pos(GLFWwindow* w, double x, double y) {
  tap().last = Point{float(x), float(y)};
  push(in::PointerMove{tap().last});
  if (tap().pos) tap().pos(w, x, y);
}

void on_scroll(GLFWwindow* w, double dx, double dy) {
  if (dy != 0) push(in::Wheel{in::Wheel::Unit::Lines, float(dy)});
  if (tap().scroll) tap().scroll(w, dx, dy);
}

void on_drop(GLFWwindow* w, int count, const char** paths) {
  {
    std::lock_guard lk(tap().mu);
    for (int i = 0; i < count; ++i)
      if (paths[i] && *paths[i]) tap().drops.emplace_back(paths[i]);
  }
  if (tap().drop) tap().drop(w, count, paths);
}

void on_close(GLFWwindow* w) {
  glfwSetWindowShouldClose(w, GLFW_FALSE);
  std::lock_guard lk(tap().mu);
  tap().close_requested = true;
}

}  // namespace

void install_event_tap(GLFWwindow* w) {
  if (!w) return;
  Tap& t = tap();
  t.key = glfwSetKeyCallback(w, on_key);
  t.button = glfwSetMouseButtonCallback(w, on_button);
  t.pos = glfwSetCursorPosCallback(w, on_pos);
  t.scroll = glfwSetScrollCallback(w, on_scroll);
  t.drop = glfwSetDropCallback(w, on_drop);
  glfwSetWindowCloseCallback(w, on_close);
}

std::vector<InputEvent> take_events() {
  std::lock_guard lk(tap().mu);
  return std::exchange(tap().events, {});
}

std::vector<std::filesystem::path> take_dropped_files() {
  std::lock_guard lk(tap().mu);
  return std::exchange(tap().drops, {});
}

bool take_close_request() {
  std::lock_guard lk(tap().mu);
  return std::exchange(tap().close_requested, false);
}

}  // namespace app_session
