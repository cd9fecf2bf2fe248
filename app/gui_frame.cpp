/*
 * Turns queued window events into the input state of one frame and writes that state into ImGui.
 * Callbacks fill the queue, take_frame moves a frame's share into InputState, and
 * apply_input_state must follow before ImGui::NewFrame. The second half forwards texture calls to
 * whichever renderer is installed and does nothing while there is none.
 */
#include "app/gui_frame.hpp"

#include <imgui.h>

#include "base/overload.hpp"

namespace main {

void InputQueue::push_all(std::vector<InputEvent> events) {
  for (auto& e : events) pending_.push_back(std::move(e));
}

std::vector<InputEvent> InputQueue::take_frame(InputState& s) {
  // Wheel, text and focus belong to a single frame and start empty; pointer, buttons and keys
  // carry over from the last one.
  s.wheel_x = s.wheel_y = 0;
  s.text.clear();
  s.focus.reset();
  bool button_changed[5] = {};
  std::vector<bool> key_changed(512, false);
  std::vector<InputEvent> taken;
  while (!pending_.empty()) {
    InputEvent& e = pending_.front();
    bool stop = false;
    std::visit(base::Overload{
                   [&](PointerMoved& m) {
                     s.x = m.x;
                     s.y = m.y;
                   },
                   [&](PointerButton& b) {
                     // This leaves only the lambda: an event with an index outside the arrays
                     // changes no state but is still returned to the app.
                     if (b.button < 0 || b.button >= 5) return;
                     // Example: press and release of button 0 are both queued. The first frame
                     // takes the press and marks the button, the release then stops it and stays
                     // at the front, and the next frame takes it. The marks start out false, so a
                     // call on a filled queue always takes at least one event.
                     if (button_changed[b.button]) {
                       stop = true;
                       return;
                     }
                     // An event that repeats the current state sets no mark and so does not end
                     // the frame.
                     if (s.buttons[b.button] != b.down) button_changed[b.button] = true;
                     s.buttons[b.button] = b.down;
                     s.x = b.x;
                     s.y = b.y;
                   },
                   [&](PointerGone&) { s.x = s.y = -3.4e38f; },
                   [&](Scrolled& w) {
                     s.wheel_x += w.dx;
                     s.wheel_y += w.dy;
                   },
                   [&](KeyChanged& k) {
                     if (k.key < 0 || k.key >= 512) return;
                     if (key_changed[size_t(k.key)]) {
                       stop = true;
                       return;
                     }
                     if (s.keys[k.key] != k.down) key_changed[size_t(k.key)] = true;
                     s.keys[k.key] = k.down;
                     s.mods = k.mods;
                   },
                   [&](TextTyped& t) { s.text.push_back(t.codepoint); },
                   [&](FocusChanged& f) { s.focus = f.focused; },
                   [&](Screenshot&) {},
               },
               e);
    if (stop) break;
    taken.push_back(std::move(e));
    pending_.pop_front();
  }
  return taken;
}

void apply_input_state(const InputState& s, ImGuiIO& io) {
  io.MousePos = ImVec2(s.x, s.y);
  for (int i = 0; i < 5; ++i) io.MouseDown[i] = s.buttons[i];
  for (int i = 0; i < 512; ++i) io.KeysDown[i] = s.keys[i];
  // Modifiers from the held keys, as the window system's key codes name them.
  auto held = [&](int a, int b) { return s.keys[a] || s.keys[b]; };
  // Either key of a pair is enough: with 341 released and 345 still down, KeyCtrl stays true.
  io.KeyCtrl = held(341, 345);
  io.KeyShift = held(340, 344);
  io.KeyAlt = held(342, 346);
  io.KeySuper = held(343, 347);
  // Added to ImGui's own sum, which ImGui clears every frame; take_frame resets ours, so no scroll
  // counts twice.
  io.MouseWheel += s.wheel_y;
  io.MouseWheelH += s.wheel_x;
  for (uint32_t c : s.text) io.AddInputCharacter(c);
  if (s.focus) io.AddFocusEvent(*s.focus);
}

const FramePicture* Frame::screenshot() const {
  // Searched from the back so the newest picture wins. The pointer refers into events and is valid
  // only while that vector is unchanged.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (auto* s = std::get_if<Screenshot>(&*it)) return &s->picture;
  }
  return nullptr;
}

}  // namespace main

namespace main {

namespace {
TextureApi& texture_api() {
  static TextureApi api;
  return api;
}
}  // namespace

// run_window installs an empty set before it destroys the app, so texture calls made during that
// teardown do nothing.
void set_texture_api(TextureApi api) { texture_api() = std::move(api); }

uint64_t create_texture(const uint8_t* rgba, uint32_t width, uint32_t height) {
  auto& api = texture_api();
  return api.create ? api.create(rgba, width, height) : 0;
}

void update_texture(uint64_t id, const uint8_t* rgba, uint32_t width, uint32_t height) {
  auto& api = texture_api();
  // Id 0 is what create_texture returns without a renderer; passing it on would make the GL runner
  // upload into the default texture.
  if (api.update && id) api.update(id, rgba, width, height);
}

void destroy_texture(uint64_t id) {
  auto& api = texture_api();
  if (api.destroy && id) api.destroy(id);
}

}  // namespace main
