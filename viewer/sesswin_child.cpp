/*
 * Runs one remote session in a process of its own, steered by its parent over two pipes. run_child
 * reads a job line from the input, starts a thread for the commands that follow, and opens the
 * window, whose build callback moves the job into a ChildApp. From then on child_frame drives
 * everything once per frame: it starts the session, obeys commands, reports progress as events,
 * and draws either the picture or the connecting screen. Endings that the window decides on go
 * through finish_child, which says goodbye, reports, hides the window and schedules the exit.
 */
#include "viewer/sesswin_child.hpp"

#include "app/appearance_style.hpp"
#include "ui/page_pieces.hpp"

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/app_icon.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/logs.hpp"
#include "app/state_files.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "platform/window_front.hpp"
#include "gui/style.hpp"
#include "viewer/assistant_panel.hpp"
#include "viewer/file_drop.hpp"
#include "viewer/event_tap.hpp"

namespace app_sesswin {
namespace {

using namespace std::chrono_literals;

// _Exit runs no static destructors or atexit handlers, so threads that are still running can't
// trip over destroyed globals. It need not flush stdio either, hence the two explicit flushes.
[[noreturn]] void end_process_now() {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// The slot that hands the job to the window once it exists.
struct PendingWindow {
  std::mutex mu;
  std::optional<SessionWindowContext> context;
  std::shared_ptr<app_core::HostState> shared;
};

}  // namespace

// Returns at once; a detached thread ends the process half a second later, which leaves the frame
// loop and the session time to wind down. If no thread can be created, the process ends
// immediately instead.
void delayed_exit() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(500ms);
      end_process_now();
    }).detach();
  } catch (...) {
    end_process_now();
  }
}

std::string window_title(std::string_view id) {
  return std::string(i18n::tr("sess.window")) + " - " + partners::format_id(id);
}

bool wants_directx() {
  auto v = base::env("VN_RENDERER");
  if (!v) return false;
  std::string s = *v;
  // The cast matters: tolower is undefined for negative char values, which bytes above 127 can be.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s == "directx" || s == "wgpu" || s == "dx";
}

main::WindowOptions window_options(std::string_view id) {
  main::WindowOptions o;
  o.app_name = "Ondara";
  o.title = window_title(id);
  o.width = 1280;
  o.height = 800;
  o.min_width = 480;
  o.min_height = 320;
  if (auto icon = main::app_icon(0)) o.icon = main::WindowIcon{uint32_t(icon->size), uint32_t(icon->size), icon->rgba};
  return o;
}

std::unique_ptr<platform::X11KeyHook> start_keyboard_hook(uint64_t window, std::shared_ptr<app_core::HostState> shared) {
  auto& ks = kbhook::state();
  // A state that already has a host keeps it; the argument is then dropped.
  if (!ks.shared) ks.shared = std::move(shared);
  // The exchange lets one caller through per keyboard state. Later calls get null, so the caller
  // must hold on to the first hook.
  if (ks.hook_started.exchange(true)) return nullptr;
  platform::KeyHookCalls calls;
  // The callbacks hold ks by reference, so the state has to outlive the hook.
  calls.capture = [&ks] { return ks.capture.load(); };
  calls.key = [&ks](uint16_t vk, bool ext, bool down, bool injected) {
    return kbhook::key_event(ks, vk, ext, down, injected) == kbhook::Verdict::Swallow;
  };
  calls.round = [&ks](const auto& cursor, const auto& warp) { kbhook::pointer_round(ks, cursor, warp); };
  return std::make_unique<platform::X11KeyHook>(window, base::env("VN_XTEST_IS_KEYBOARD") == "1", std::move(calls));
}

void apply_job_language(std::string_view lang) {
  if (lang.empty()) return;
  i18n::set_language(i18n::language_from_tag(lang));
}

ChildApp::ChildApp(std::shared_ptr<app_core::HostState> shared, SessionWindowContext context, ChildHooks hooks)
    : shared_(std::move(shared)), ctx_(std::move(context)), hooks_(std::move(hooks)) {
  view_.shared = shared_;
  view_.zoom = main::load_viewer_view();
  appearance_ = main::load_appearance();
  // Hooks left empty get the real event output and the real process exit; a caller that passes its
  // own can run a ChildApp without ending the process.
  if (!hooks_.emit) hooks_.emit = emit_event;
  if (!hooks_.exit_soon) hooks_.exit_soon = delayed_exit;
}

ChildApp::~ChildApp() {
  // The hook goes first, then the task is stopped and joined here. Left to the member destructors,
  // the join would come after the SessionView fields declared behind the task were already
  // destroyed.
  hook_.reset();
  if (view_.task.joinable()) {
    view_.task.request_stop();
    view_.task.join();
  }
}

void ChildApp::update_frame(ImGuiContext* context, main::Frame& frame) {
  main::FRAME_DRAWN = true;
  // The pointer is valid during this call only; finish_child uses it to reach the window and must
  // cope with null outside a frame.
  frame_ = &frame;
  if (!main::theme_matches_ui(context)) main::apply_appearance(context, appearance_);
  child_frame(frame);
  frame_ = nullptr;
}

void ChildApp::finish_child(const std::string& reason) {
  // Several paths can ask for the end within one frame, such as a Close command and the window's
  // close button; the first one wins and its reason is logged.
  if (ctx_.finished) return;
  ctx_.finished = true;
  bool bye = false;
  // One of the three signs is enough, so a connection still being set up is ended as well. The
  // status is read after disconnect, so Ended carries whatever text that left behind.
  if (app_session::session_task_running(view_) || shared_->live.load() || shared_->loop_running.load()) {
    app_session::disconnect(view_);
    bye = true;
  }
  hooks_.emit(ev::Ended{shared_->viewer_status.get()});
  main::capture_log("sessionwin child " + ctx_.job.id + ": " + reason + " - bye sent: " + (bye ? "true" : "false") +
                    ", process exits");
  if (frame_) frame_->send(main::ViewportCommand::Invisible);
  hooks_.exit_soon();
}

void ChildApp::connecting_screen(const std::string& status, bool running) {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->WorkPos);
  ImGui::SetNextWindowSize(vp->WorkSize);
  ImGui::Begin("##connecting", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  bool pressed = pieces::connecting_screen(ctx_.job.id, !running, status);
  ImGui::End();
  if (pressed) finish_child(running ? "cancelled while connecting" : "closed after failure");
}

void ChildApp::child_frame(main::Frame& frame) {
  auto& c = ctx_;
  auto events = app_session::session_events(frame.events, [this] {
    // GLFW returns null when the clipboard is empty or holds no text, and a std::string must not
    // be built from null.
    const char* text = window_ ? glfwGetClipboardString(window_) : nullptr;
    return std::string(text ? text : "");
  });
  // The session starts with the first frame, once. A non-empty ticket takes precedence over the
  // password.
  if (!c.started) {
    c.started = true;
    viewer::Credential cred = c.job.ticket.empty()
                                  ? viewer::Credential{viewer::Credential::Kind::Password, c.job.password}
                                  : viewer::Credential{viewer::Credential::Kind::Ticket, c.job.ticket};
    std::string id = id_digits(c.job.id);
    app_session::connect_in_window(view_, id, std::move(cred), c.job.token);
  }
  // Tried again each frame until the native ID is non-zero. The keyboard hook needs that ID, so it
  // starts here and not in the constructor.
  if (!c.hwnd_reported && window_) {
    if (uint64_t h = platform::native_window_id(window_)) {
      c.hwnd_reported = true;
      hooks_.emit(ev::Hwnd{int64_t(h)});
      hook_ = start_keyboard_hook(h, shared_);
    }
  }
  // Drains the queue without waiting. Commands behind a Close are still taken, but a second Close
  // has no effect.
  while (auto cmd = c.commands.try_recv()) {
    if (*cmd == WindowCommand::Close) {
      finish_child("the app ended it / is gone");
    } else {
      frame.send(main::ViewportCommand::Unminimise);
      frame.send(main::ViewportCommand::Visible);
      frame.send(main::ViewportCommand::Focus);
    }
  }
  if (c.finished) return;
  // Right Ctrl in the keyboard hook: 1 released the input, 2 asks to end the session.
  uint8_t host_key = shared_->right_ctrl.exchange(0);
  // A 2 only disconnects; finishing the child is left to the check for a stopped task further
  // down.
  if (host_key == 2) {
    app_session::disconnect(view_);
  } else if (host_key == 1) {
    view_.hint_text = i18n::tr_literal("Eingabe freigegeben - ins Bild klicken übernimmt wieder");
    view_.hint_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  }
  bool live = shared_->live.load() != 0;
  if (live && !c.live_reported) {
    c.live_reported = true;
    main::capture_log("sessionwin child " + c.job.id + ": live");
    hooks_.emit(ev::Live{});
  }
  bool running = app_session::session_task_running(view_);
  // A stopped task means one of three things. After a live session the child finishes. Before one,
  // a pending password request is reported as a refused ticket and the child finishes too.
  // Otherwise the failure is reported once and the window stays, showing the status until the user
  // or the parent closes it. If live is still set, nothing happens yet and a later frame decides.
  if (!running) {
    if (c.live_reported && !live) {
      finish_child("session over");
      return;
    }
    if (!c.live_reported) {
      if (auto refused = shared_->password_request.get()) {
        shared_->password_request.set(std::nullopt);
        hooks_.emit(ev::TicketRefused{});
        finish_child("ticket refused - the app asks for the password");
        return;
      }
      if (!c.failure_reported) {
        c.failure_reported = true;
        std::string status = shared_->viewer_status.get();
        // Taken out of the slot so it is sent once, and ahead of Failed.
        if (auto notice = shared_->last_error.exchange(std::nullopt)) hooks_.emit(ev::Notice{*notice});
        main::capture_log("sessionwin child " + c.job.id + ": failed: " + status);
        hooks_.emit(ev::Failed{status});
      }
    }
  }
  if (live) {
    auto now = std::chrono::steady_clock::now();
    // Measures the gap between two consecutive live frames. The other branch resets last_frame, so
    // time spent on the connecting screen is not counted as one huge frame.
    if (view_.last_frame) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *view_.last_frame).count();
      shared_->frame_stats.add(uint64_t(std::max<int64_t>(us, 0)));
    }
    view_.last_frame = now;
    if (auto note = app_session::handle_file_drop(*shared_, frame.dropped_files)) {
      view_.hint_text = *note;
      view_.hint_deadline = now + std::chrono::seconds(4);
    }
    app_session::upload_remote_picture(view_);
    app_session::assistant_upkeep(view_);
    app_session::show_session(view_, events);
    // The device list lives in the main window: the bar has ended the session, the parent shows it.
    if (std::exchange(view_.back_to_devices, false)) hooks_.emit(ev::ShowDevices{});
    app_session::log_viewer_diag(view_);
    // About 60 frames a second while live; the connecting screen below makes do with ten.
    frame.request_repaint_after(std::chrono::milliseconds(16), base::system_clock()->now());
  } else {
    view_.last_frame.reset();
    connecting_screen(shared_->viewer_status.get(), running);
    frame.request_repaint_after(std::chrono::milliseconds(100), base::system_clock()->now());
  }
  if (frame.close_requested) {
    // The close is held back so that the goodbye can go out; the window is hidden meanwhile and
    // the exit hook ends the process.
    frame.cancel_close = true;
    finish_child("window closed");
  }
}

void run_child(std::shared_ptr<app_core::HostState> shared) {
  // The pipes to the main window leave 0 and 1 (closed on exec there), which become
  // /dev/null: a program this window starts (a file manager that lives on) holds neither.
  int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // The lower bound of 3 keeps the copies clear of the standard descriptors, which are replaced
  // below.
  int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // If one of the three failed, the others are closed and the child runs on the original stdin and
  // stdout.
  if (in < 0 || out < 0 || null < 0) {
    for (int fd : {in, out, null})
      if (fd >= 0) ::close(fd);
    run_child(std::move(shared), STDIN_FILENO);
    return;
  }
  // Must come before the swap, or text still buffered would end up in /dev/null.
  std::fflush(stdout);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  set_event_output(out);
  run_child(std::move(shared), in);
}

void run_child(std::shared_ptr<app_core::HostState> shared, int input_fd) {
  app_session::install_assistant();
  // Shared with the command thread, which carries on reading where the job line ended.
  auto input = std::make_shared<LineReader>(input_fd);
  std::optional<Job> job;
  // Blocks until the first line arrives. End of input or an unreadable job ends the run before a
  // window is opened.
  if (auto line = input->next()) job = parse_job(*line);
  if (!job) {
    main::capture_log("sessionwin child: no job on stdin - nothing to do");
    return;
  }
  apply_job_language(job->lang);
  auto [tx, rx] = base::channel<WindowCommand>();
  std::thread([tx = std::move(tx), input]() mutable {
    base::set_current_thread_name("sesswin-cmds");
    read_commands(std::move(tx), *input);
  }).detach();
  main::capture_log("sessionwin child " + job->id + ": start pid " + std::to_string(::getpid()) + " (" +
                    job_log_form(*job) + ")");
  auto pending = std::make_shared<PendingWindow>();
  pending->context = SessionWindowContext{std::move(rx), *job};
  pending->shared = shared;
  const std::string id = job->id;
  main::AppCreator build = [pending](ImGuiContext* ctx) -> std::unique_ptr<main::WindowApp> {
    std::optional<SessionWindowContext> context;
    {
      std::lock_guard lk(pending->mu);
      // swap empties the slot, whereas moving from the optional would leave it engaged. The retry
      // check below relies on this: an empty slot means the job was handed over.
      context.swap(pending->context);
    }
    // The job can be used once, so a further build call yields no app.
    if (!context) return nullptr;
    auto app = std::make_unique<ChildApp>(pending->shared, std::move(*context));
    widgets::install_style(ctx);
    main::apply_appearance(ctx, main::load_appearance());
    apply_job_language(app->context().job.lang);
    GLFWwindow* w = glfwGetCurrentContext();
    app->set_window(w);
    return app;
  };
  main::WindowOptions options = window_options(id);
  auto env = main::GuiEnv::from_environment();
  main::Attempt first{wants_directx() ? main::Renderer::Gles : main::Renderer::OpenGL, true, env.vsync};
  auto failed = main::run_window(options, first, build);
  if (failed) {
    main::capture_log("sessionwin child " + id + ": window failed (" + *failed + ") - DirectX attempt");
    bool never_built;
    {
      std::lock_guard lk(pending->mu);
      never_built = pending->context.has_value();
    }
    // A second attempt makes sense only while the job is still in the slot. Once an app has taken
    // it, the session may already have run and must not start again.
    if (never_built) {
      main::Attempt second{main::Renderer::Gles, true, env.vsync};
      if (auto again = main::run_window(options, second, build)) {
        main::capture_log("sessionwin child " + id + ": no window at all (" + *again + ")");
        emit_event(ev::Failed{*again});
      }
    }
  }
  // Reached after the window loop returns or no window could be opened. The exit does not wait for
  // the detached command thread, which may still be blocked reading.
  std::this_thread::sleep_for(200ms);
  end_process_now();
}

}  // namespace app_sesswin
