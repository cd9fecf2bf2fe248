// A remote session shown in this window: starting and ending it, the remote
// picture as a texture, and the session screen drawn once per frame with the
// bar, the picture, its banners and the input sent to the host.
#pragma once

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
#include "net/viewer_session.hpp"
#include "viewer/kbhook.hpp"
#include "viewer/shot.hpp"
#include "viewer/remote_texture.hpp"
#include "viewer/session_input.hpp"

struct GLFWwindow;

namespace app_session {

using SteadyTime = std::chrono::steady_clock::time_point;

// What the session bar asked for in one frame, carried out after drawing.
struct BarActions {
  bool disconnect = false;
  bool toggle_full_screen = false;
  std::optional<uint16_t> zoom;
  std::optional<uint8_t> mode;
  std::optional<uint8_t> monitor;
  bool refresh = false;
  uint8_t screenshot = 2;  // 0 whole screen, 1 select area, 2 none
};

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

  // Bar and notes.
  bool full_screen = false;
  bool bar_pinned = false;
  bool bar_mode = false;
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
  SteadyTime diag_at = std::chrono::steady_clock::now();

  shot::ShotState shots;
  // Where the bar's controls were drawn in the last frame, by name (for tests and demos).
  std::map<std::string, Rect> control_rects;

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
// One frame of the session screen with this frame's input events.
void show_session(SessionView& v, const std::vector<InputEvent>& events);
// One "viewer diag:" line into capture.log every 10 s.
void log_viewer_diag(SessionView& v);

// Picture upload times (microseconds), read and reset by the statistics line.
app_core::FrameStats& upload_stats();

// The next zoom level after `zoom`: 50, 75, 100, 150, 200, then 50 again.
uint16_t next_zoom(uint16_t zoom);
// The fitted scale of a picture in an area, 0.02 … 64.
float fit_scale(float avail_w, float avail_h, float pic_w, float pic_h);
// The pan step for one direction: a quarter of the picture rectangle, at least 40.
float pan_step(std::optional<float> extent, float fallback);

}  // namespace app_session
