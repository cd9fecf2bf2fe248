// The session-window child (`ondara --session-window`): reads its job, opens its
// own window running that one session, reports to the main window in event lines
// and ends the process in one place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/appearance.hpp"
#include "app/gui_frame.hpp"
#include "app/gui_start.hpp"
#include "app/host_state.hpp"
#include "platform/x11_keyhook.hpp"
#include "viewer/session_screen.hpp"
#include "viewer/sesswin_lines.hpp"

namespace app_sesswin {

struct SessionWindowContext {
  base::Receiver<WindowCommand> commands;
  Job job;
  bool started = false, live_reported = false, failure_reported = false, finished = false, hwnd_reported = false;
};

// How a child talks to the world; tests replace both.
struct ChildHooks {
  std::function<void(const Event&)> emit = emit_event;
  // Ends the process shortly after the window has gone (500 ms in the program).
  std::function<void()> exit_soon;
};

class ChildApp final : public main::WindowApp {
 public:
  ChildApp(std::shared_ptr<app_core::HostState> shared, SessionWindowContext context, ChildHooks hooks = {});
  ~ChildApp() override;
  void update_frame(ImGuiContext* context, main::Frame& frame) override;

  app_session::SessionView& view() { return view_; }
  SessionWindowContext& context() { return ctx_; }
  // The window to use for handles and window commands; none in headless frames.
  void set_window(GLFWwindow* w) { window_ = w; view_.window = w; }

  // Ends the session window once: goodbye, `Ended`, the log line, hidden window, exit.
  void finish_child(const std::string& reason);

 private:
  void child_frame(main::Frame& frame);
  void connecting_screen(const std::string& status, bool running);

  std::shared_ptr<app_core::HostState> shared_;
  SessionWindowContext ctx_;
  ChildHooks hooks_;
  app_session::SessionView view_;
  main::Appearance appearance_;
  GLFWwindow* window_ = nullptr;
  main::Frame* frame_ = nullptr;  // valid inside update_frame
  std::unique_ptr<platform::X11KeyHook> hook_;
};

// "Ondara - Sitzung - 123 456 789" in the window's language.
std::string window_title(std::string_view id);
// VN_RENDERER names the second rendering path ("directx", "wgpu", "dx").
bool wants_directx();
// Title, 1280 × 800, at least 480 × 320, the program icon.
main::WindowOptions window_options(std::string_view id);
// The keyboard hook on `window`, feeding kbhook::state(). XTest keys count as typed
// when VN_XTEST_IS_KEYBOARD is "1" (test displays have no other keyboard).
std::unique_ptr<platform::X11KeyHook> start_keyboard_hook(uint64_t window, std::shared_ptr<app_core::HostState> shared);
// English for a tag of two or more characters beginning with "en"; empty keeps the setting.
void apply_job_language(std::string_view lang);

// The whole child; returns only when there was no job.
void run_child(std::shared_ptr<app_core::HostState> shared);
// The same on given streams (tests): `input` is the job and command stream.
void run_child(std::shared_ptr<app_core::HostState> shared, int input_fd);

// Ends the whole process with exit code 0 in 500 ms (at once when no thread can be
// started): the last step of a session-window process that has ended its session.
void delayed_exit();

}  // namespace app_sesswin
