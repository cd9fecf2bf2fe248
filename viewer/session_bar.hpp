// The session bar: the compact strip above the picture and the floating bar of
// full screen, its buttons and drop-down menus, bar mode (the keyboard works the
// bar), and the carrying out of what the user asked for once the frame is drawn.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/appearance.hpp"
#include "viewer/session_screen.hpp"

struct ImDrawList;

namespace app_session {

// What the bar and its menus asked for in one frame; made empty before drawing,
// read once after it.
struct BarActions {
  std::optional<std::pair<uint32_t, uint32_t>> resolution;
  std::optional<uint16_t> view;  // 0 fit, 1 one-to-one, else a zoom percentage
  float drag_dx = 0;             // the grip's horizontal movement this frame
  std::optional<uint8_t> mode;
  std::optional<uint8_t> monitor;
  std::optional<uint8_t> special;
  bool disconnect = false;
  bool send_files = false;
  bool open_download_folder = false;
  bool toggle_full_screen = false;
  bool toggle_pin = false;
  bool send_clipboard = false;
  bool toggle_pan = false;
  bool back_to_devices = false;
  uint8_t screenshot = 2;  // 0 whole screen, 1 select area, 2 none
  bool operator==(const BarActions&) const = default;
};

// What update_bar_mode did to bar mode in this frame.
enum class BarModeChange : uint8_t { Left = 0, Entered = 1, Unchanged = 2 };

// Run before anything is drawn: pointer presses into the bar enter bar mode,
// presses onto the picture leave it; Space is taken out of the frame while the
// bar or a menu has the keyboard, Enter activates the focused button, Escape is
// remembered. Reacts to the change as the session screen must.
BarModeChange update_bar_mode(SessionView& v, std::vector<InputEvent>& events);

// The bar in its compact (`floating` false) or floating form, drawn into the
// current window; fills `actions`.
void draw_toolbar(SessionView& v, BarActions& actions, bool floating);
// The floating bar's content: one row with the toolbar in its grip form.
void bar_row(SessionView& v, BarActions& actions);
// The controls between grip and power button.
void toolbar_buttons(SessionView& v, BarActions& actions, bool floating);
// The compact strip across the top of the session view; sets bar_rect.
void compact_bar(SessionView& v, BarActions& actions);
// The floating bar of full screen: reveal, hide, place, frame; sets bar_rect.
// Its shadow goes on `under`, the view beneath it.
void floating_bar(SessionView& v, BarActions& actions, ImDrawList* under);
// After drawing: moves the floating bar by the grip's movement.
void move_floating_bar(SessionView& v, const BarActions& actions);
// Carries out the frame's requests in their fixed order.
void carry_out(SessionView& v, const BarActions& actions);
// Hands files chosen in the file picker to the session's transfers.
void send_chosen_files(SessionView& v, const std::vector<std::string>& files);

// The bar's widgets.
struct BarResponse {
  bool clicked = false, hovered = false;
};
BarResponse bar_button(BarResponse response, std::string_view title, std::string_view detail);
BarResponse bar_text_button(std::string_view icon, std::string_view title, std::string_view detail, bool selected);
void bar_status_text(std::string_view text, const main::Rgba& colour);
void tooltip_body(std::string_view title, std::string_view detail);

// The drop-downs.
void screenshot_menu(uint8_t& screenshot);
void view_menu(bool game_mode, uint16_t zoom, std::optional<uint16_t>& view);
void zoom_row(uint16_t zoom, std::optional<uint16_t>& view);
bool view_menu_row(bool selected, std::string_view text, std::string_view shortcut);

struct MoreMenuInputs {
  bool offer_assistant = false, assistant_busy = false, assistant_open = false;
  bool full_screen = false, bar_pinned = true;
  uint8_t session_mode = 0;
  uint32_t width = 0, height = 0;
  std::vector<std::pair<uint32_t, uint32_t>> resolutions;
  std::shared_ptr<audio::VoiceStatus> voice;
};
struct MoreMenuOutputs {
  std::optional<std::pair<uint32_t, uint32_t>> resolution;
  std::optional<uint8_t> mode;
  bool toggle_pin = false, toggle_assistant = false, send_files = false, open_download_folder = false;
};
void more_menu(const MoreMenuInputs& in, MoreMenuOutputs& out);

// Where the bar's controls and menu entries were drawn, by name, into `rects`
// (cleared here) until the next call; none records nothing.
void record_controls(std::map<std::string, Rect>* rects);
void remember_control(std::string_view name);

// Pure parts, for their case tables.
// The built-in list when the host sent none.
std::vector<std::pair<uint32_t, uint32_t>> resolution_choices(std::vector<std::pair<uint32_t, uint32_t>> host_list);
// "1920×1080 · H.264 · scharf 3"; empty for a width of 0.
std::string picture_status(uint32_t width, uint32_t height, uint8_t codec, uint32_t sharpened);
// Whether the floating bar shows now.
bool floating_bar_shown(bool pinned, bool bar_mode, base::Clock::time_point now, base::Clock::time_point reveal_at);
// The floating bar's left edge in an area from `left` to `right`.
float floating_bar_left(float left, float right, float bar_width, float bar_position);
// The bar's position after the grip moved it by `dx` points.
float moved_bar_position(float position, float dx, float left, float right, float bar_width);
// A panel colour at 97 % opacity: every premultiplied channel scaled and rounded.
main::Rgba floating_fill(const main::Rgba& panel);

}  // namespace app_session
