// The program entry: start-up, the one-shot commands in their fixed order, the
// host side and then the role the command line asks for.
#include "ondara/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "account/setup_redeem.hpp"
#include "host/hostbar_thread.hpp"
#include "ondara/entry_audio.hpp"
#include "ondara/entry_hooks.hpp"
#include "ondara/entry_start.hpp"
#include "ondara/entry_update.hpp"
#include "app/appearance.hpp"
#include "app/gui_loops.hpp"
#include "app/gui_start.hpp"
#include "app/i18n.hpp"
#include "app/instance_guard.hpp"
#include "app/options.hpp"
#include "app/state_hooks.hpp"
#include "app/uninstall.hpp"
#include "app/usage.hpp"
#include "base/clock.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "diag/cli_audio.hpp"
#include "diag/cli_autostart.hpp"
#include "diag/cli_camera.hpp"
#include "diag/cli_capture.hpp"
#include "diag/cli_gpu.hpp"
#include "diag/cli_h264.hpp"
#include "diag/cli_meet_control.hpp"
#include "diag/cli_meet_media.hpp"
#include "diag/cli_monitors.hpp"
#include "diag/cli_session.hpp"
#include "diag/cli_status.hpp"
#include "diag/cli_sync.hpp"
#include "diag/cli_uitest.hpp"
#include "diag/cli_update.hpp"
#include "diag/cli_vectors.hpp"
#include "diag/selftest_input.hpp"
#include "host/confirm_hooks.hpp"
#include "host/consent_prompt.hpp"
#include "host/hostbar.hpp"
#include "media/bgeffect/gpu_vulkan.hpp"
#include "meet/cli_media.hpp"
#include "meet/cli_meet.hpp"
#include "meet/control/cli_control.hpp"
#include "meet/media/cli_media.hpp"
#include "host/host_auth.hpp"
#include "host/hostbar_registry.hpp"
#include "host/session_start.hpp"
#include "host/input_gate.hpp"
#include "host/published.hpp"
#include "host/screen_session.hpp"
#include "host/session_threads.hpp"
#include "viewer/session/viewer_session.hpp"
#include "host/host_control.hpp"
#include "net/p2p_test_mode.hpp"
#include "security/device_password.hpp"
#include "service/autostart.hpp"
#include "service/install_service.hpp"
#include "service/link.hpp"
#include "service/run_as_admin.hpp"
#include "service/run_service.hpp"
#include "service/setup_install.hpp"
#include "service/station.hpp"
#include "service/tray.hpp"
#include "service/tray_state.hpp"
#include "ui/app.hpp"
#include "ui/confirmui_prompt.hpp"
#include "ui/shot.hpp"
#include "ui/update_start.hpp"
#include "update/apply_update.hpp"
#include "viewer/main_steps.hpp"
#include "viewer/sesswin_child.hpp"
#include "meet/ui/meet_screen.hpp"

namespace {

// Runs one command to its end and gives the exit code of the process. c.position is the index of
// the option in `args`; commands with operands get it to find the words after it.
int run_command(const main::CommandChoice& c, const main::Args& args, const main::StartUp& s) {
  using main::Command;
  switch (c.command) {
    case Command::Version:
      // printf needs a terminated string, which the std::string copy guarantees.
      std::printf("%s\n", std::string(main::kVersionLine).c_str());
      return 0;
    case Command::SetConsent:
      return main::run_set_consent(args, c.position);
    case Command::NewPassword:
      return main::run_new_password(args, c.position);
    case Command::LeaveOrg:
      return main::run_leave_org(s);
    case Command::Uninstall: {
      auto targets = main::default_uninstall_targets();
      targets.remove_autostart = [] { return autostart::set_run_entry(false); };
      targets.remove_link_handlers = []() -> Status {
        // Both removals run before either result is looked at, so a failure for the machine does
        // not keep the user's entries. If both fail, the machine's error is the one reported.
        auto machine = applink::unregister_schemes(true);
        auto user = applink::unregister_schemes(false);
        return machine ? user : machine;
      };
      return main::run_uninstall(args, targets);
    }
    case Command::P2pTest:
      return p2p::p2p_test_mode();
    case Command::Service:
      return service::run_service_command();
    case Command::ApplyUpdate:
      // Passes on only the words after the option: with it at index 1, the copy starts at index 2.
      return update::apply_update(main::Args(args.begin() + long(c.position) + 1, args.end()),
                                  update::real_apply_env());
    case Command::Install:
      return cli_tools::install(args);
    case Command::InstallService:
      return service::run_install_service_command();
    case Command::UninstallService:
      return service::run_uninstall_service_command();
    case Command::ConsentPrompt: {
      confirmsite::PromptEnv env;
      env.window = confirmui::open_prompt_window;
      env.ask_box = confirmui::ask_message_box;
      // _Exit ends the process at once, without running static destructors or atexit handlers.
      env.exit_process = [](int code) { std::_Exit(code); };
      return confirmsite::run_prompt(main::Args(args.begin() + long(c.position) + 1, args.end()), env);
    }
    case Command::CamTest:
      return cli_tools::camera_test(args, c.position);
    case Command::CameraList:
      return cli_tools::list_cameras();
    case Command::MeetTest:
      return cli_meet::meet_test(c.position, args);
    case Command::MeetControlHost:
      return cli_meet::control_host(c.position, args);
    case Command::MeetControlViewer:
      return cli_meet::control_viewer(c.position, args);
    case Command::MeetScreen:
      return cli_meet::screen_test(c.position, args);
    case Command::MeetCamera:
      return cli_meet::camera_test(c.position, args);
    case Command::MeetSound:
      return cli_meet::sound_test(c.position, args);
    case Command::MeetReceive:
      return cli_meet::receive_test(c.position, args);
    case Command::AudioDev:
      return cli_tools::list_audio_devices();
    case Command::AudioLoop:
      return cli_tools::audio_loop_test(args, c.position);
    case Command::Autostart:
      return cli_tools::set_autostart(args, c.position);
    case Command::Update:
      return cli_tools::self_update(args);
    case Command::SyncTest:
      return cli_tools::sync_test(s.shared);
    case Command::MeetAll:
      return cli_meet::all_test(c.position, args);
    case Command::MeetPicture:
      return cli_meet::picture_test(c.position, args);
    case Command::MeetMic:
      return cli_meet::mic_test(c.position, args);
    case Command::MeetControl:
      return cli_meet::control_test(c.position, args);
    case Command::UiTest:
      // The meeting steps have to be in place before the UI test runs, as before the window in
      // gui_start.
      app_meet::install_meeting_steps();
      return cli_tools::ui_test(s.shared);
    case Command::E2eVectors:
      return cli_tools::e2e_vectors();
    case Command::ScreenshotTest:
      return cli_tools::screenshot_test(args, c.position);
    case Command::Status:
      return cli_tools::print_status();
    case Command::Monitors:
      return cli_tools::list_monitors();
    case Command::CapTest:
      return cli_tools::capture_test();
    case Command::GpuTest:
      return cli_tools::gpu_test();
    case Command::H264Test:
      return cli_tools::h264_test();
    case Command::VideoTest:
      return cli_tools::video_test();
    case Command::DeltaTest:
      return cli_tools::delta_test();
    default:
      // Reached by a command that choose_command knows but this switch has no case for; it is
      // named on stderr and counts as a failure.
      std::fprintf(stderr, "%s\n", main::not_available_line(main::command_option(c.command)).c_str());
      return 1;
  }
}

// Prepares this process as a host. The shared state and the hooks are set first and the relay loop
// is started after them, so the loop does not begin with these unset. A console client gets the
// state and the hooks but no relay loop.
void start_host_side(const main::StartUp& s, const main::Args& args) {
  bool console_client = main::is_console_client(args);
  bool agent = main::is_agent(args);
  // No service of our own runs beside this process, so it hosts itself.
  if (!console_client && !s.env_password_set) {
    // A password from the environment takes precedence and is not replaced here. If no device
    // password can be had, the shared one stays as it is.
    if (auto pw = crypto::ensure_device_password()) s.shared->password.set(*pw);
  }
  hostside::set_session_host_state(s.shared);
  hostbar::Hooks bar;
  bar.read_published = hostside::read_published_view;
  bar.clear_controller = [] { hostside::clear_controller_slot(hostside::process_controller_slot()); };
  bar.start_bar_thread = hostbar::start_bar_thread;
  bar.clear_capture_region = hostbar::clear_capture_region;
  authguard::confirm_hooks().agent_mode = agent;
  // The hooks are filled in locally and handed over in one go; `bar` is moved from and must not be
  // used after this.
  hostbar::set_hooks(std::move(bar));
  if (!console_client) {
    // The host bar is a window of this process too, also where no main window starts.
    i18n::set_language_from_tag(main::load_appearance().lang);
    // The test host draws its own screen; everyone else shares the real one.
    if (!hostside::test_mode()) hostside::install_screen_session();
    hostside::HostLinkConfig cfg;
    cfg.secret = s.identity;
    cfg.shared = s.shared;
    cfg.is_agent = agent;
    // Captures its own copy of s.shared, so the callback does not depend on `s` or on this
    // function's frame.
    cfg.on_registered = [shared = s.shared] { setup_service::start_pending_setup(shared); };
    cfg.claim_identity = hostside::identity_claim(s.identity);
    hostside::spawn_relay_host_loop(std::move(cfg));
  }
  if (agent) {
    // The agent publishes its state, while the other hosting starts follow the published one; a
    // plain console client does neither.
    hostside::spawn_state_publisher(s.shared);
    // Skipped for a password from the environment, so that the refresh cannot replace it.
    if (!s.env_password_set) main::spawn_password_refresh(s.shared);
  } else if (!console_client) {
    main::spawn_follow_published(s.shared, s.env_password_set, true, hostside::read_published_state);
  }
}

// Whether this start becomes the window (or the agent) rather than another mode.
bool starts_gui(const main::Args& args) {
  // Each of these modes has its own branch in ondara_entry. A new mode belongs in both places;
  // missing here, it would claim the instance guard and could end because a window is already
  // open.
  for (const char* mode : {"--headless", "--connect", "--shot", "--session-window", "--inputtest"})
    if (main::arg_present(args, mode)) return false;
  return true;
}

// The single-instance guards of a window start, before anything talks to the relay: a
// second start hands its link and the show request over and ends, so the running
// instance keeps its registration. False when this start ends here.
bool claim_gui_start(const main::Args& args) {
  // Kind 0 is a window start and 1 the agent; any other kind passes without claiming anything.
  int kind = main::start_kind(args);
  // A link goes to the inbox first: a running instance takes it, else this one does.
  if (auto l = main::link_argument(args); l && applink::parse(*l)) (void)applink::post_to_inbox(*l);
  if (kind == 0) {
    // Whether the start is a foreground one goes along with the claim. When the claim fails, the
    // user gets a line of text, and the caller ends with exit code 0.
    if (!main::claim_ui_instance(main::is_foreground_start(args))) {
      std::printf("%s\n", std::string(main::kAlreadyRunningText).c_str());
      return false;
    }
    (void)main::claim_user_instance("gui");
  } else if (kind == 1) {
    // A second agent ends silently, unlike a second window start.
    if (!main::claim_user_instance("agent")) return false;
  }
  return true;
}

// Runs the window or the agent until window_start returns. Expects that claim_gui_start has
// succeeded and start_host_side has run.
int gui_start(const main::StartUp& s, const main::Args& args) {
  // Either option is enough. It only hides the window; the tray, the updates and the app are still
  // set up.
  bool hidden = main::arg_present(args, "--background") || main::arg_present(args, "--tray");
  int kind = main::start_kind(args);
  // Registers the link handlers only when they do not point here yet. A failure is ignored, as the
  // window works without them.
  if (!applink::is_registered_here()) (void)applink::register_for_current_exe();
  autostart::reconcile();
  if (kind == 1) {
    // The agent shows its tray icon only while no window instance of the user runs.
    service::start_agent_desktop_tracking();
    // The hooks go to a detached thread that can outlive this function, so they capture this copy
    // by value and nothing by reference.
    auto shared_state = s.shared;
    main::TrayHooks th;
    th.ui_running = main::ui_running;
    th.tray_running = [] { return tray::state().started.load(); };
    th.start_tray = [shared_state] { main::start_tray(shared_state, true); };
    th.remove_icon = tray::remove_icon;
    // The loop gets its own copy of the hooks and decides while running when the icon comes and
    // goes; that is why the agent does not simply call start_tray here as the window start does.
    base::spawn_named("agent-tray", [th](std::stop_token st) { main::agent_tray_loop(th, *base::system_clock(), st); })
        .detach();
  } else if (kind == 0) {
    main::start_tray(s.shared);
  }
  // Kind 2 gets neither a tray icon nor updates. The second argument tells the updater whether it
  // runs in the agent.
  if (kind != 2) app_update::start_window_updates(s.shared, kind == 1);
  main::WindowOptions options;
  options.visible = !hidden;
  auto shared = s.shared;
  // The view holds getters instead of values, so the window reads the current host id and status
  // on each call, even if the relay loop changes them later.
  main::HostStatusView view{[shared] { return shared->host_id.get(); }, [shared] { return shared->status.get(); }};
  // Both sets of steps are installed before the app is created and the window starts.
  app_sesswin::install_session_steps();
  app_meet::install_meeting_steps();
  main::window_start(options, main::create_app(s.shared, hidden, std::nullopt), view);
  return 0;
}

}  // namespace

// The steps run in a fixed order, and many of them can end the start: argument checks, help, the
// caller's folders and user, start-up, one-shot commands, the instance guard, the host side, then
// the chosen mode. Moving a step up means it runs without what the earlier ones set up or ruled
// out.
int ondara_entry(int argc, char** argv) {
  main::Args args;
  for (int i = 0; i < argc; ++i) {
    // All arguments are checked before any is interpreted, so later code can rely on UTF-8. The
    // program name counts as 0: in "prog a b" a broken "b" is reported as argument 2.
    if (!base::is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "Error: argument %d is not valid UTF-8\n", i);
      return 1;
    }
    args.emplace_back(argv[i]);
  }
  // Before anything starts: no folder, no host, no window.
  if (main::asks_for_help(args)) {
    std::fputs(main::usage_text().c_str(), stdout);
    return 0;
  }
  // An elevated start (pkexec clears the environment) gets the caller's folders as arguments.
  if (auto st = service::adopt_caller_env(args); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    // Exit code 2 sets this failure apart from the argument and autostart errors here, which give
    // 1.
    return 2;
  }
  // The autostart entry is the invoking user's own: written as that user, never as root.
  if (auto c = main::choose_command(args); c && c->command == main::Command::Autostart) {
    // Done ahead of start_up(), so that start-up and the command itself already run as that user.
    // If the switch fails, nothing is written.
    if (auto st = service::become_invoking_user(); !st) {
      std::fprintf(stderr, "Autostart nicht geaendert: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  main::StartUp s = main::start_up();
  // The parts up to open_card are installed before the command is run, because one-shot commands
  // do not get past that line and would otherwise miss them.
  main::install_update_parts();
  main::install_assistant_server();
  main::install_background_account();
  viewer::set_clipboard_starter(viewer::start_clipboard_sync);
  bgeffect::gpu::set_default_factory(bgeffect::gpu::open_card);
  // A one-shot command ends the process here: it claims no instance and starts no host side, so it
  // can run beside an open window.
  if (auto c = main::choose_command(args)) return run_command(*c, args, s);

  const bool gui = starts_gui(args);
  // Must come before start_host_side, which starts the relay loop. A start that hands over to the
  // running instance is no error, hence 0.
  if (gui && !claim_gui_start(args)) return 0;
  main::install_meeting_audio();
  start_host_side(s, args);

  if (main::arg_present(args, "--headless")) main::headless_host_loop(*s.shared, main::arg_present(args, "--show-password"));
  // The first matching mode wins: with both --connect and --shot given, only the connection is
  // made. The position lets the mode find its operands.
  if (auto at = main::arg_position(args, "--connect")) return cli_session::connect(*at, args, s.shared);
  if (main::arg_present(args, "--shot")) {
    app_sesswin::install_session_steps();  // the demo session draws the real session view
    app_meet::install_meeting_steps();     // and the Meet page is the real one
    return cli_session::shot_mode(args, s.shared);
  }
  if (main::arg_present(args, "--session-window")) {
    app_sesswin::run_child(s.shared);
    return 0;
  }
  // Checked last of the modes; like the others it runs with the host side already started.
  if (auto at = main::arg_position(args, "--inputtest")) return selftest::input_test(s.shared, args, *at);
  // Only reached without one of the modes above that return, so starts_gui and these branches have
  // to agree.
  return gui_start(s, args);
}
