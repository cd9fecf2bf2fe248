// What the window runner hands an app each frame and what the app asks of it:
// the frame's input events in the order the window system gave them, repaint
// requests, close requests that the app may cancel, window commands, pictures
// of the rendered frame, dropped files and the display scale.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.hpp"

struct ImGuiIO;

namespace main {

// A picture of one rendered frame: RGBA rows from the top.
struct FramePicture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

// Window-system input, in window coordinates (points).
struct PointerMoved {
  float x = 0, y = 0;
};
struct PointerButton {
  int button = 0;  // 0 primary, 1 secondary, 2 middle, up to 4
  bool down = false;
  float x = 0, y = 0;
};
struct PointerGone {};
struct Scrolled {
  float dx = 0, dy = 0;
};
struct KeyChanged {
  int key = 0;  // GLFW key code
  bool down = false;
  int mods = 0;  // GLFW modifier bits
};
struct TextTyped {
  uint32_t codepoint = 0;
};
struct FocusChanged {
  bool focused = false;
};
// Delivered in a later frame than the command that asked for it.
struct Screenshot {
  FramePicture picture;
};
using InputEvent =
    std::variant<PointerMoved, PointerButton, PointerGone, Scrolled, KeyChanged, TextTyped, FocusChanged, Screenshot>;

enum class ViewportCommand : uint8_t {
  Visible,
  Invisible,
  Focus,
  Unminimise,
  Screenshot,
  Close,
  Minimise,
  Fullscreen,
  Windowed,
  RequestAttention
};

// The toolkit's input state as a frame sees it.
struct InputState {
  float x = -3.4e38f, y = -3.4e38f;  // pointer; off-window when unknown
  bool buttons[5] = {};
  bool keys[512] = {};
  int mods = 0;
  float wheel_x = 0, wheel_y = 0;
  std::vector<uint32_t> text;
  std::optional<bool> focus;
};

// Feeds queued events into frames so that a press and its release never share a
// frame (the toolkit keeps button and key states, not events): a frame takes
// events until one would change a button or key that already changed in it.
class InputQueue {
 public:
  void push(InputEvent e) { pending_.push_back(std::move(e)); }
  void push_all(std::vector<InputEvent> events);
  bool empty() const { return pending_.empty(); }
  size_t size() const { return pending_.size(); }
  // Applies this frame's share to `state` (wheel and text are reset first) and
  // returns the events taken, in order.
  std::vector<InputEvent> take_frame(InputState& state);

 private:
  std::deque<InputEvent> pending_;
};

// Writes the state into the toolkit's input record.
void apply_input_state(const InputState& state, ImGuiIO& io);

struct Frame {
  // In.
  std::vector<InputEvent> events;
  bool close_requested = false;  // the user asked to close the window
  bool show_requested = false;   // another start asked this instance to show its window
  std::vector<std::string> dropped_files;
  bool files_hovered = false;  // a drag that carries files is over the window
  float pixels_per_point = 1.0f;
  bool visible = true;
  // Wakes the loop from any thread (the window system's empty event).
  std::function<void()> wake;

  // Out.
  std::optional<base::Clock::time_point> repaint_at;
  bool cancel_close = false;
  std::vector<ViewportCommand> commands;

  void request_repaint_after(base::Clock::duration d, base::Clock::time_point now) {
    auto at = now + d;
    if (!repaint_at || at < *repaint_at) repaint_at = at;
  }
  void request_repaint() { repaint_at = base::Clock::time_point::min(); }
  void send(ViewportCommand c) { commands.push_back(c); }
  // The newest picture among this frame's events.
  const FramePicture* screenshot() const;
};

}  // namespace main

namespace main {

// Texture uploads of the window's renderer; the runner installs them for its
// context, a headless harness installs its own. Ids are the toolkit's texture ids.
struct TextureApi {
  std::function<uint64_t(const uint8_t* rgba, uint32_t width, uint32_t height)> create;
  std::function<void(uint64_t id, const uint8_t* rgba, uint32_t width, uint32_t height)> update;
  std::function<void(uint64_t id)> destroy;
};
void set_texture_api(TextureApi api);
// Returns 0 when no renderer is installed.
uint64_t create_texture(const uint8_t* rgba, uint32_t width, uint32_t height);
void update_texture(uint64_t id, const uint8_t* rgba, uint32_t width, uint32_t height);
void destroy_texture(uint64_t id);

}  // namespace main
