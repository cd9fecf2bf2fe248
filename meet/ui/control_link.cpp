/*
 * Turns window-system events into control messages and queues them as JSON text in the window
 * state. In a frame, frame_input gathers the events, control_start_of_frame lets the mapping claim
 * keys while the keyboard is captured, hide_consumed_input takes those from ImGui, and
 * control_picture_input maps the remaining pointer events. control_end_of_frame releases held
 * buttons if the picture wasn't drawn. The steps share the consumed flags, one per event, so the
 * claiming has to come before the two steps that read them.
 */
#include "meet/ui/control_link.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "meet/control/fern.hpp"

namespace meetwindow {

namespace {

// Creates the control state on first use. The query functions below test the pointer instead, so
// asking about the state doesn't create it and its absence reads as false.
meetfern::ControlInput& input_of(MeetWindowState& s) {
  if (!s.control) s.control = std::make_shared<meetfern::ControlInput>();
  return *s.control;
}

void append(MeetWindowState& s, const std::vector<nlohmann::json>& events) {
  for (const auto& e : events) s.control_queue.push_back(e.dump());
}

// The four bits follow GLFW: 1 is Shift, 2 Ctrl, 4 Alt and 8 Super, which becomes the command
// flag.
meetfern::Modifiers mods_of(int glfw_mods) {
  meetfern::Modifiers m;
  m.shift = glfw_mods & 0x1;
  m.ctrl = glfw_mods & 0x2;
  m.alt = glfw_mods & 0x4;
  m.command = glfw_mods & 0x8;
  return m;
}

// GLFW key codes to the logical keys of the control mapping.
std::optional<meetfern::Key> key_of(int k) {
  using K = meetfern::Key;
  // Letters, digits and function keys are mapped by offset, which needs each of these runs to be
  // consecutive in the Key enumeration. Code 67 gives K::A + 2.
  if (k >= 65 && k <= 90) return K(int(K::A) + (k - 65));
  if (k >= 48 && k <= 57) return K(int(K::Num0) + (k - 48));
  if (k >= 290 && k <= 314) return K(int(K::F1) + (k - 290));
  switch (k) {
    case 32: return K::Space;
    case 39: return K::Quote;
    case 44: return K::Comma;
    case 45: return K::Minus;
    case 46: return K::Period;
    case 47: return K::Slash;
    case 59: return K::Semicolon;
    case 61: return K::Equals;
    case 91: return K::OpenBracket;
    case 92: return K::Backslash;
    case 93: return K::CloseBracket;
    case 96: return K::Backtick;
    case 256: return K::Escape;
    case 257:
    // The keypad's Enter (335) counts as the main Enter key.
    case 335: return K::Enter;
    case 258: return K::Tab;
    case 259: return K::Backspace;
    case 260: return K::Insert;
    case 261: return K::Delete;
    case 262: return K::ArrowRight;
    case 263: return K::ArrowLeft;
    case 264: return K::ArrowDown;
    case 265: return K::ArrowUp;
    case 266: return K::PageUp;
    case 267: return K::PageDown;
    case 268: return K::Home;
    case 269: return K::End;
    default: return std::nullopt;
  }
}

// The control mapping's record of one window-system event; none for events it has no form for.
std::optional<meetfern::InputEvent> fern_event(const main::InputEvent& e) {
  if (auto* m = std::get_if<main::PointerMoved>(&e)) return meetfern::PointerMoved{.x = m->x, .y = m->y};
  if (auto* b = std::get_if<main::PointerButton>(&e)) {
    // Checked before the cast, since -1 would otherwise become button 255.
    if (b->button < 0 || b->button > 4) return std::nullopt;
    return meetfern::PointerButton{.x = b->x, .y = b->y, .button = uint8_t(b->button), .pressed = b->down};
  }
  if (auto* s = std::get_if<main::Scrolled>(&e))
    return meetfern::WheelTurn{.unit = meetfern::WheelUnit::Lines, .dx = s->dx, .dy = s->dy};
  if (auto* t = std::get_if<main::TextTyped>(&e)) {
    std::string text;
    // Surrogates and values beyond U+10FFFF can't be encoded as UTF-8; they yield an event with
    // empty text.
    if (t->codepoint < 0x110000 && !(t->codepoint >= 0xD800 && t->codepoint <= 0xDFFF))
      base::utf8_append(text, char32_t(t->codepoint));
    return meetfern::TextInput{std::move(text)};
  }
  if (auto* k = std::get_if<main::KeyChanged>(&e)) {
    const auto mods = mods_of(k->mods);
    // Ctrl+V pastes this PC's clipboard text on the other side.
    if (k->down && k->key == 86 && mods.ctrl && !mods.alt && !mods.command) {
      // Without an ImGui context there is no clipboard to ask, and a null answer becomes an empty
      // paste. Only the press of V turns into a paste; its release goes on as an ordinary key
      // event.
      const char* clip = ImGui::GetCurrentContext() ? ImGui::GetClipboardText() : nullptr;
      return meetfern::PasteText{clip ? std::string(clip) : std::string()};
    }
    auto key = key_of(k->key);
    // A key without a mapping produces no event, so it isn't consumed and stays available to this
    // window.
    if (!key) return std::nullopt;
    return meetfern::KeyPress{.key = *key, .pressed = k->down, .repeat = false, .mods = mods};
  }
  return std::nullopt;
}

}  // namespace

FrameInput frame_input(const main::Frame* frame, const MeetWindowState& state) {
  FrameInput in;
  in.now = state.clock ? state.clock->now() : base::system_clock()->now();
  if (frame) {
    in.events = frame->events;
    for (const auto& e : frame->events) {
      // The last focus change in the frame wins; without one the focus stays unknown.
      if (auto* f = std::get_if<main::FocusChanged>(&e)) in.focused = f->focused;
      if (auto* k = std::get_if<main::KeyChanged>(&e)) in.mods = k->mods;
    }
  }
  if (ImGui::GetCurrentContext()) {
    const ImGuiIO& io = ImGui::GetIO();
    // When a context exists, ImGui's modifier state replaces the one from the events, packed into
    // the same bits.
    in.mods = (io.KeyShift ? 1 : 0) | (io.KeyCtrl ? 2 : 0) | (io.KeyAlt ? 4 : 0) | (io.KeySuper ? 8 : 0);
  }
  in.consumed.assign(in.events.size(), false);
  return in;
}

ControlEvent special_event(uint8_t code) { return meetfern::special_message(code).dump(); }

bool keyboard_captured(const MeetWindowState& s) { return s.control && s.control->keyboard_captured; }
bool keyboard_released(const MeetWindowState& s) { return s.control && s.control->keyboard_released; }
void set_keyboard_captured(MeetWindowState& s, bool on) { input_of(s).keyboard_captured = on; }
bool any_button_held(const MeetWindowState& s) { return s.control && !s.control->held_buttons.empty(); }

void release_buttons(MeetWindowState& s) { append(s, meetfern::release_buttons_messages(input_of(s))); }

// Drops the input state without queuing any message, unlike release_buttons. It assigns to the
// existing object, so a reference from input_of stays valid.
void reset_control_input(MeetWindowState& s) { input_of(s) = meetfern::ControlInput{}; }

void control_start_of_frame(const MeetView& view, MeetWindowState& s, FrameInput& in) {
  if (!view.control) {
    // Runs once when control ends: queued messages are discarded, and the cleared id skips this
    // step in later frames.
    if (s.controlled_id) {
      reset_control_input(s);
      s.control_queue.clear();
      s.controlled_id.reset();
    }
    return;
  }
  auto& ci = input_of(s);
  // An empty id differs from every number, so the first frame of control also starts with fresh
  // input.
  if (s.controlled_id != view.control->number) {
    reset_control_input(s);
    s.controlled_id = view.control->number;
  }
  // Unknown focus doesn't equal false, so only a reported loss releases anything, and only if the
  // keyboard or a button is held.
  if (in.focused == false && (ci.keyboard_captured || !ci.held_buttons.empty())) release_buttons(s);
  // Tested once per frame: with Escape pressed at 0 ms, a frame at 790 ms does nothing and one at
  // 805 ms releases.
  if (ci.escape_pressed_at && in.now - *ci.escape_pressed_at >= std::chrono::milliseconds(800)) {
    release_buttons(s);
    // Set after the release, which resets the input and would otherwise wipe the flag.
    ci.keyboard_released = true;
  }
  if (ci.keyboard_captured) {
    const auto frame_mods = mods_of(in.mods);
    for (size_t i = 0; i < in.events.size(); ++i) {
      auto ev = fern_event(in.events[i]);
      if (!ev) continue;
      auto out = meetfern::key_event_messages(ci, *ev, frame_mods, in.now);
      // No result means the mapping declined the event. An empty list still counts as taken: the
      // event is consumed although nothing is sent.
      if (!out) continue;
      in.consumed[i] = true;
      append(s, *out);
    }
    // A text field holding the keyboard loses it; a button held by the mouse keeps working.
    if (ImGuiContext* g = ImGui::GetCurrentContext(); g && g->ActiveId && g->ActiveId == g->InputTextState.ID)
      ImGui::ClearActiveID();
    in.repaint_soon = true;
  }
}

void hide_consumed_input(const FrameInput& in) {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiIO& io = ImGui::GetIO();
  for (size_t i = 0; i < in.events.size() && i < in.consumed.size(); ++i) {
    if (!in.consumed[i]) continue;
    if (auto* k = std::get_if<main::KeyChanged>(&in.events[i])) {
      // The key code indexes a fixed array, so codes outside it, such as -1 for an unknown key,
      // are skipped.
      if (k->key >= 0 && k->key < int(IM_ARRAYSIZE(io.KeysDown))) {
        io.KeysDown[k->key] = false;
        // A negative duration is ImGui's mark for a key that isn't down; clearing the down flag
        // alone would leave this frame's press visible.
        io.KeysDownDuration[k->key] = -1.0f;
      }
    } else if (std::holds_alternative<main::TextTyped>(in.events[i])) {
      // One consumed character empties the whole text queue of the frame.
      io.InputQueueCharacters.resize(0);
    }
  }
}

void control_picture_input(MeetWindowState& s, const FrameInput& in, Rect rect, float aspect,
                           std::optional<Rect> region, bool pointer_over) {
  meetfern::PictureMap map;
  map.rect_min = {rect.x0, rect.y0};
  map.rect_max = {rect.x1, rect.y1};
  map.aspect = aspect;
  // Without a region the map keeps its default one.
  if (region) {
    map.region_min = {region->x0, region->y0};
    map.region_max = {region->x1, region->y1};
  }
  map.pointer_over = pointer_over;
  std::vector<meetfern::InputEvent> events;
  for (size_t i = 0; i < in.events.size(); ++i) {
    if (i < in.consumed.size() && in.consumed[i]) continue;
    auto ev = fern_event(in.events[i]);
    if (!ev) continue;
    // Only movement, buttons and the wheel pass here; keys and text reach the other side through
    // the capture step alone.
    if (std::holds_alternative<meetfern::PointerMoved>(*ev) || std::holds_alternative<meetfern::PointerButton>(*ev) ||
        std::holds_alternative<meetfern::WheelTurn>(*ev))
      events.push_back(std::move(*ev));
  }
  // Called even without pointer events, so the mapping still gets this frame's picture and hover
  // state.
  append(s, meetfern::input_to_messages(input_of(s), events, map));
}

void control_end_of_frame(const MeetView& view, MeetWindowState& s) {
  // While the picture isn't drawn, letting go of a button can't be mapped onto it, so a drag in
  // progress would leave that button held on the controlled PC.
  if (view.control && !s.control_view_drawn && any_button_held(s)) release_buttons(s);
}

}  // namespace meetwindow
