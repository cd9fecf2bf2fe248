// The program entry: start-up, the one-shot commands in their fixed order, the
// host side and then the role the command line asks for.
#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/entry_start.hpp"
#include "app/gui_loops.hpp"
#include "app/gui_start.hpp"
#include "app/instance_guard.hpp"
#include "app/options.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "diag/cli_session.hpp"
#include "host/host_auth.hpp"
#include "net/host_control.hpp"
#include "security/device_password.hpp"
#include "ui/app.hpp"

namespace {

int run_command(const main::CommandChoice& c, const main::Args& args) {
  using main::Command;
  switch (c.command) {
    case Command::Version:
      std::printf("%s\n", std::string(main::kVersionLine).c_str());
      return 0;
    case Command::SetConsent:
      return main::run_set_consent(args, c.position);
    case Command::NewPassword:
      return main::run_new_password(args, c.position);
    // A command without a case of its own ends with a message on stderr and exit code 1, so the
    // caller sees a failure instead of a started GUI.
    default:
      std::fprintf(stderr, "%s\n", main::not_available_line(main::command_option(c.command)).c_str());
      return 1;
  }
}

// Registers the session host state in every case, but spawns the relay loop only when this is no
// console client, and the follow thread only when it is no agent either. The password step comes
// before the spawn, so the loop does not start with a password still to be set.
void start_host_side(const main::StartUp& s, const main::Args& args) {
  bool console_client = main::is_console_client(args);
  bool agent = main::is_agent(args);
  // No service of our own runs beside this process, so it hosts itself.
  if (!console_client && !s.env_password_set) {
    // When no password can be had, the shared one stays as start_up left it. One set through the
    // environment is not replaced here.
    if (auto pw = crypto::ensure_device_password()) s.shared->password.set(*pw);
  }
  hostside::set_session_host_state(s.shared);
  if (!console_client) {
    hostside::HostLinkConfig cfg;
    cfg.secret = s.identity;
    cfg.shared = s.shared;
    cfg.is_agent = agent;
    hostside::spawn_relay_host_loop(std::move(cfg));
  }
  if (!console_client && !agent) {
    main::FollowHooks hooks;
    auto shared = s.shared;
    // No published record is ever supplied, and hosts_itself is passed as true below. A pass of
    // follow_published_pass therefore ends in host_password, which reloads the stored password
    // about every 2 s, so a changed one takes effect without a restart. With an environment
    // password the pass returns before that.
    hooks.read_published = [] { return std::optional<main::PublishedState>(); };
    hooks.set_id_text = [shared](const std::string& id) { shared->host_id.set(id); };
    hooks.set_password = [shared](const std::string& pw) { shared->password.set(pw); };
    bool env_pw = s.env_password_set;
    hooks.host_password = [shared, env_pw] {
      if (env_pw) return;
      if (auto pw = crypto::load_device_password()) shared->password.set(*pw);
    };
    hooks.load_device_password = [] { return crypto::load_device_password(); };
    // The thread outlives this call, so the hooks hold copies and no references to locals. The
    // empty stop token can never request a stop: the loop runs until the process ends.
    std::thread([hooks, env_pw] {
      main::follow_published_state(hooks, env_pw, true, *base::system_clock(), {});
    }).detach();
  }
}

// Kinds 0 and 1 claim their instance before any window exists, so a second start ends with exit
// code 0 instead of opening another window. Kind 0 prints a line about it, kind 1 ends silently,
// and any other kind claims nothing.
int gui_start(const main::StartUp& s, const main::Args& args) {
  bool hidden = main::arg_present(args, "--background") || main::arg_present(args, "--tray");
  int kind = main::start_kind(args);
  if (kind == 0) {
    if (!main::claim_ui_instance(main::is_foreground_start(args))) {
      std::printf("%s\n", std::string(main::kAlreadyRunningText).c_str());
      return 0;
    }
    (void)main::claim_user_instance("gui");
  } else if (kind == 1) {
    if (!main::claim_user_instance("agent")) return 0;
  }
  main::WindowOptions options;
  options.visible = !hidden;
  auto shared = s.shared;
  // The view holds getters instead of values, so each reader gets the ID and status of that
  // moment.
  main::HostStatusView view{[shared] { return shared->host_id.get(); }, [shared] { return shared->status.get(); }};
  // Returns only after a window run has ended. If all attempts fail, window_start stays in its
  // loop without a window and keeps the process alive.
  main::window_start(options, main::create_app(hidden, std::nullopt), view);
  return 0;
}

}  // namespace

int ondara_entry(int argc, char** argv) {
  main::Args args;
  for (int i = 0; i < argc; ++i) {
    // One bad argument refuses the whole start, before start_up has run. The number in the message
    // counts the program name as 0.
    if (!base::is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "Error: argument %d is not valid UTF-8\n", i);
      return 1;
    }
    args.emplace_back(argv[i]);
  }
  main::StartUp s = main::start_up();
  // One-shot commands finish here, before start_host_side, so that printing the version, for
  // instance, spawns no relay loop.
  if (auto c = main::choose_command(args)) return run_command(*c, args);

  // Has to precede the branches below: they work with the shared state that is filled here.
  start_host_side(s, args);

  if (main::arg_present(args, "--headless")) main::headless_host_loop(*s.shared, main::arg_present(args, "--show-password"));
  if (auto at = main::arg_position(args, "--connect")) return cli_session::connect(*at, args, s.shared);
  // Tested after --connect, which therefore wins when both are given. If several of these are
  // present, the message names the first in this list, not the first on the command line.
  for (const char* missing : {"--inputtest", "--session-window", "--shot"}) {
    if (main::arg_present(args, missing)) {
      std::fprintf(stderr, "%s\n", main::not_available_line(missing).c_str());
      return 1;
    }
  }
  return gui_start(s, args);
}
