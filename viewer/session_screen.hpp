// A remote session shown in this window: starting and ending it, the remote
// picture as a texture, and the session screen drawn once per frame with the
// bar, the picture, its banners and the input sent to the host.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "viewer/session/viewer_session.hpp"
#include "assist/assistant.hpp"
#include "ui/file_picker.hpp"
#include "viewer/kbhook.hpp"
#include "viewer/shot.hpp"
#include "viewer/remote_texture.hpp"
#include "viewer/session_input.hpp"

struct GLFWwindow;

namespace app_session {

using SteadyTime = std::chrono::steady_clock::time_point;

// The session runner: the connect loop on a thread of its own in the program; tests script it.
using SessionStarter = std::function<void(std::string partner_id, viewer::Credential credential,
                                          std::shared_ptr<app_core::HostState> shared, std::stop_token stop)>;

struct SessionView {
  std::shared_ptr<app_core::HostState> shared;
  std::shared_ptr<base::Clock> clock = base::system_clock();
  SessionStarter starter;  // connect_loop when empty

  // The running session.
  std::optional<std::string> partner_id;
  std::optional<std::pair<std::string, SteadyTime>> last_start;
  std::jthread task;
  std::shared_ptr<std::atomic<bool>> task_done;

  // The picture.
  RemoteTexture texture;
  uint64_t generation_seen = 0;
  bool pixel_exact = false;
  std::optional<SteadyTime> last_frame;

  // View state.
  uint16_t zoom = 0;
  Point pan;
  std::optional<Rect> picture_rect;
  std::optional<Rect> drawn_rect;
  bool scrollable = false, original_size = false, picture_clicked = false, pan_mode = false;

  // The session bar: its form, the floating bar's place and reveal, bar mode.
  bool full_screen = false;
  bool bar_pinned = true;
  float bar_position = 0.5f;
  float bar_width = 700;
  std::optional<base::Clock::time_point> bar_reveal_at;  // none until the first frame
  std::optional<Rect> bar_rect;
  bool bar_mode = false, bar_capture_before = false, bar_escape = false;
  bool nav_keyboard_set = false;  // bar mode switched the toolkit's keyboard navigation on
  bool back_to_devices = false;   // the bar asked for the device list; whoever shows it clears this
  FilePicker file_picker;
  std::string status_note;
  std::string hint_text;
  std::optional<SteadyTime> hint_deadline;
  std::string note;
  std::optional<SteadyTime> note_deadline;
  uint32_t clipboard_seen = 0;

  // Input.
  InputState input;
  kbhook::KeyboardState* keys = &kbhook::state();  // the input-grab flag and what the hook reads

  // Statistics line.
  std::optional<base::Clock::time_point> diag_at;  // set at the first call

  shot::ShotState shots;

  // The assistant of the current partner (none in this build unless one is installed).
  std::shared_ptr<assist::Assistant> assistant;
  bool assistant_open = false;
  bool assistant_uses_input = false;
  float assistant_width = 380;       // the user drags the panel's left edge
  std::string assistant_input;
  // Where the bar's controls were drawn in the last frame, by name (for tests and demos).
  std::map<std::string, Rect> control_rects;
  bool demo_tip = false;  // the demo scene "tip": the clipboard button's tooltip stays up

  GLFWwindow* window = nullptr;  // for full screen; none in headless frames
  int windowed_x = 0, windowed_y = 0, windowed_w = 1280, windowed_h = 800;
};

// A session task exists and has not ended.
bool session_task_running(const SessionView& v);
// Starts the session in this window; a repeat for the same ID within 3 s while it runs is dropped.
void connect_in_window(SessionView& v, std::string partner_id, viewer::Credential credential,
                       const std::string& token);
// Ends the session: releases the keys on the host, stops the task (it says goodbye), clears the slots.
void disconnect(SessionView& v);
// Moves a new picture generation into the texture; needs the GL context.
void upload_remote_picture(SessionView& v);
// Zoom and pan: 1 fit, 2 one-to-one, 3 next zoom level, 4..7 pan left, right, up, down.
void view_command(SessionView& v, uint8_t command);
void set_game_mode(SessionView& v, uint8_t mode);
// Full screen on or off (a window is told when there is one).
void set_full_screen(SessionView& v, bool on);
// A view mode chosen: the scroll offset and the picture's layout start over, and it is stored.
void set_view(SessionView& v, uint16_t zoom);
// The window holds the keyboard focus; a frame without a window counts as focused.
bool window_focused(const SessionView& v);
// One frame of the session screen with this frame's input events.
void show_session(SessionView& v, const std::vector<InputEvent>& events);
// Keeps one assistant per partner ID while a session with a token runs.
void assistant_upkeep(SessionView& v);
// One "viewer diag:" line into capture.log every 10 s.
void log_viewer_diag(SessionView& v);

// Picture upload times (microseconds), read and reset by the statistics line.
app_core::FrameStats& upload_stats();

// The next zoom level after `zoom`: 50, 75, 100, 150, 200, then 50 again.
uint16_t next_zoom(uint16_t zoom);
// The fitted scale of a picture in an area, 0.02 … 64.
float fit_scale(float avail_w, float avail_h, float pic_w, float pic_h);
// A zoomed picture's scroll per frame for a pointer at `p`: 14 points towards each
// edge of the viewport that lies within 28 points of it; nothing outside the viewport.
Point edge_scroll_step(const Rect& viewport, Point p);
// Game mode's pointer marker: the arrow's four corners for the host's pointer at
// (x, y) in 1/10000 of its screen, over the drawn picture.
std::array<Point, 4> pointer_marker(const Rect& drawn, int32_t x, int32_t y);
// The pan step for one direction: a quarter of the picture rectangle, at least 40.
float pan_step(std::optional<float> extent, float fallback);

}  // namespace app_session
