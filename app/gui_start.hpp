// Opening the main window: three attempts with different renderer settings,
// and when none works (or the window never draws) a report in start.log and a
// host that goes on without a window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui_frame.hpp"
#include "base/clock.hpp"

struct ImGuiContext;
struct ImDrawData;

namespace main {

// Set by the main window's per-frame update; read by the watchdog.
extern std::atomic<bool> FRAME_DRAWN;
// Set when all three window attempts failed.
extern std::atomic<bool> UI_UNAVAILABLE;

struct WindowIcon {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct WindowOptions {
  std::string app_name = "Ondara";
  std::string title = "Brenvik Remote";
  int width = 1100, height = 720;
  int min_width = 700, min_height = 470;
  bool visible = true;  // false for --tray and --background
  WindowIcon icon;
  bool resizable = true;
  bool floating = false;  // kept above other windows
  // Opens centred on the primary monitor: without a window manager a window
  // would open at 0,0, which may be another monitor.
  bool on_primary_monitor = false;
};

// OpenGL through GLX, or our second rendering path: OpenGL ES through EGL,
// which stands where the Windows build has its DirectX path.
enum class Renderer { OpenGL, Gles };
inline constexpr std::string_view kGlesName = "gles";

struct Attempt {
  Renderer renderer = Renderer::OpenGL;
  bool hardware = true;  // false: Mesa's software rasteriser
  bool vsync = false;
};

// What the window runs each frame, built once the window and its context exist.
class WindowApp {
 public:
  virtual ~WindowApp() = default;
  // Simple apps draw here; apps that need the frame's events and requests
  // override update_frame instead.
  virtual void update(ImGuiContext* context) { (void)context; }
  virtual void update_frame(ImGuiContext* context, Frame& frame) {
    (void)frame;
    update(context);
  }
  // Called before each frame with the events the frame will see; an app may append its own.
  virtual void raw_input_hook(std::vector<InputEvent>& events) { (void)events; }
  // Lets the app end the window's loop itself.
  virtual bool wants_close() const { return false; }
  // Once, before the first frame: the toolkit's window (a GLFWwindow).
  virtual void attach_window(void* /*glfw_window*/) {}
  // After each frame is rendered, before it is shown: the frame buffer can be read.
  virtual void after_render() {}
  // The next frame is rendered even when it shows what the window shows (a frame that
  // does is otherwise not drawn again): after_render reads its frame buffer.
  virtual bool reads_frame_buffer() const { return false; }
};
using AppCreator = std::function<std::unique_ptr<WindowApp>(ImGuiContext* context)>;

// What a frame's draw lists show (their vertices, indices, clip rectangles and textures):
// two frames with the same value draw the same picture while no texture changed.
size_t draw_data_hash(const ImDrawData& draw_data);

// One window run: an error text when the window or its context cannot be made;
// empty when the window was opened and later closed.
std::optional<std::string> run_window(const WindowOptions& options, const Attempt& attempt, const AppCreator& create);

struct GuiEnv {
  bool gpu_first = false;  // VN_RENDERER names our second path
  bool vsync = false;      // VN_VSYNC is exactly "1"
  bool gl_broken = false;  // VN_TEST_GL_KAPUTT is exactly "1"
  static GuiEnv from_environment();
};

// The three attempts in order, each failure logged in capture.log. Empty when a
// window was opened and closed; else the combined error text of all three.
std::optional<std::string> try_window_attempts(const WindowOptions& options, const AppCreator& create,
                                               const GuiEnv& env);

// What the headless loop reports.
struct HostStatusView {
  std::function<std::string()> id_text;
  std::function<std::string()> status_text;
};

// The window start of the program entry: the watchdog, the attempts, and when
// all fail the report and the host without a window (then it never returns).
void window_start(const WindowOptions& options, const AppCreator& create, const HostStatusView& status);

// The explanation, the whole message and the start.log line of a failure.
std::string ui_failure_explanation(std::string_view error_text);
std::string ui_failure_message(std::string_view error_text, const std::string& start_log_path);
std::string start_log_line(int64_t unix_seconds, std::string_view error_text);

using MessageBoxFn = std::function<void(const std::string& caption, const std::string& text)>;
// start.log, standard error and the message box; returns when the box is closed.
void report_ui_failure(std::string_view error_text);
void report_ui_failure(std::string_view error_text, const MessageBoxFn& box, base::Clock& clock);

// Logs a status line every 5 s when it changed; runs until `stop` is requested.
void headless_loop(const HostStatusView& status, base::Clock& clock, std::stop_token stop);
[[noreturn]] void run_without_window(const HostStatusView& status);

// VN_FENSTER_FRIST_SEK, default 25.
unsigned watchdog_seconds();
// The watchdog's error text when no frame was drawn and the UI was not given up.
std::optional<std::string> watchdog_verdict(unsigned seconds);
// Thread body: sleeps, then reports and runs the headless loop if no frame came.
void window_watchdog(const HostStatusView& status, base::Clock& clock, const MessageBoxFn& box,
                     std::stop_token stop = {});

}  // namespace main
