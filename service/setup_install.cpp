/*
 * Carries out the machine-wide installation. The command-line install checks for root and
 * validates the options, stores an optional setup job and marks the user session that shall get
 * the window; then setup::install swaps the program file, writes shortcuts and registry entries
 * and, on request, sets up the service. The order matters: the uninstall entry measures the copied
 * file, and the service is registered by running that copy. Steps record their outcome in one
 * InstallLog, whose error list decides between exit codes 0 and 1 at the end.
 */
#include "platform/service_manager.hpp"
#include "service/agent_world.hpp"
#include "service/setup_install.hpp"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "app/instance_guard.hpp"
#include "app/install_paths.hpp"
#include "app/setup_job_file.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "host/published.hpp"
#include "platform/browser_launch.hpp"
#include "platform/child_process.hpp"
#include "platform/registry.hpp"
#include "platform/service_table.hpp"
#include "service/install_service.hpp"
#include "service/link.hpp"
#include "service/procs.hpp"
#include "service/service_main.hpp"
#include "service/supervise.hpp"
#include "service/update_parts.hpp"
#include "update/markers.hpp"

namespace setup {
namespace {

namespace fs = std::filesystem;
namespace svc = platform::services;
namespace reg = platform::registry;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara";
constexpr std::string_view kVersion = "0.42.60";
constexpr std::string_view kAboutUrl = "https://brenvik.example/remote";

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Has to be called right after the failing call, before another one can overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Copies through a new file beside the target, so a running old copy keeps its file.
Status copy_program(const fs::path& from, const fs::path& to) {
  // Mode 0755: everyone may read and run the program, but only its owner may write to it.
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
             fs::perms::others_exec;
  return base::copy_file_atomic(from, to, opt);
}

// Renames the installed program to the first name it can get out of twelve: .old, .old1 and so on
// up to .old11. A rename leaves the file itself untouched, so a process still running from it
// carries on.
Status move_aside(const fs::path& installed) {
  std::string last_error;
  for (int i = 0; i < 12; ++i) {
    fs::path cand = installed;
    cand.replace_extension(i == 0 ? ".old" : ".old" + std::to_string(i));
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link also counts as an occupied name;
    // exists would call it free.
    if (fs::symlink_status(cand, ec).type() != fs::file_type::not_found) {
      // A leftover that cannot be deleted is handed over for removal at the next reboot, and the
      // next number is tried.
      if (!fs::remove(cand, ec) || ec) {
        (void)procs::delete_on_reboot(cand);
        continue;
      }
    }
    if (::rename(installed.c_str(), cand.c_str()) == 0) return base::ok();
    last_error = errno_text();
  }
  return base::fail(installed.string() + " could not be moved aside - is something still running there? (" +
                    last_error + ")");
}

Status write_uninstall_entry(const fs::path& installed) {
  auto s = [&](std::string_view name, std::string_view value) {
    return reg::write_string(reg::Hive::LocalMachine, kUninstallKey, name, value);
  };
  auto d = [&](std::string_view name, uint32_t v) { return reg::write_dword(reg::Hive::LocalMachine, kUninstallKey, name, v); };
  std::error_code ec;
  auto size = fs::file_size(installed, ec);
  // Bytes to whole KiB, rounded down: 5,000,000 bytes give 4882. An unreadable size is entered as
  // 0.
  uint32_t kib = ec ? 0 : uint32_t(size >> 10);
  std::string p = installed.string();
  // The braced list performs all the writes before the loop looks at the first result. One failed
  // value therefore does not keep the others from being written, and the first failure in list
  // order is returned.
  for (auto st : {s("DisplayName", "Brenvik Remote"), s("DisplayVersion", kVersion), s("Publisher", "Brenvik"),
                  s("DisplayIcon", p), s("InstallLocation", main::install_dir().string()),
                  s("UninstallString", "\"" + p + "\" --uninstall"),
                  s("QuietUninstallString", "\"" + p + "\" --uninstall --quiet"), d("NoModify", 1), d("NoRepair", 1),
                  d("EstimatedSize", kib), s("URLInfoAbout", kAboutUrl)})
    if (!st) return st;
  return base::ok();
}

// Copies what is waiting on `from` to `to`; false once `from` reached its end.
bool relay_output(int from, int to) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return false;
    // EAGAIN means the pipe is empty for now but still open; another read error is treated like
    // its end.
    if (n < 0) return errno == EAGAIN;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Leaves just the write loop. Reading goes on, so the child does not block on a full pipe
      // when nobody takes its text.
      if (w <= 0) break;  // our console is gone: the child's text is dropped
      off += w;
    }
  }
}

// Runs the installed program with one argument, its output copied onto the installer's
// console (through pipes of its own: nothing it leaves running holds our streams);
// the exit code, none after a signal, or an error when it cannot start or overruns.
Result<std::optional<int>> run_child(const fs::path& program, const std::string& arg, std::chrono::milliseconds limit) {
  // The -1 values let the failure path below tell which descriptors were really opened.
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    for (int fd : {out[0], out[1]})
      if (fd >= 0) ::close(fd);
    return base::fail(std::strerror(e));
  }
  platform::QuietStart how;
  how.stdout_fd = out[1];
  how.stderr_fd = err[1];
  // Our copies of the write ends are closed straight after the start; while they were open,
  // reading could not reach the end of either pipe.
  auto started = platform::start_quiet(program.string(), {arg}, how);
  ::close(out[1]);
  ::close(err[1]);
  // Each pipe is watched until its end; after that poll would report it at once, every time.
  bool open_out = true, open_err = true;
  auto relay_all = [&] {
    if (open_out) open_out = relay_output(out[0], STDOUT_FILENO);
    if (open_err) open_err = relay_output(err[0], STDERR_FILENO);
  };
  auto close_all = [&] {
    ::close(out[0]);
    ::close(err[0]);
  };
  if (!started) {
    close_all();
    return base::fail(started.error().cause);
  }
  const pid_t pid = *started;
  auto end = Clock::now() + limit;
  // Each round first asks without blocking whether the child has ended, then checks the limit,
  // then waits up to 50 ms for output. The child's exit ends the loop, not the end of its pipes.
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // What it wrote before it ended; a descendant that holds the pipes is not waited for.
      relay_all();
      close_all();
      if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
      return std::optional<int>();
    }
    if (r < 0 && errno != EINTR) {
      close_all();
      return base::fail(errno_text());
    }
    // Until waitpid has collected the child its pid cannot be given to another process, so the
    // signal reaches the right one. The second waitpid blocks until the killed child is gone and
    // leaves no zombie.
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      close_all();
      return base::fail("did not end within " + std::to_string(limit.count() / 1000) + " s");
    }
    // poll skips entries with a negative descriptor, so a finished pipe no longer wakes it. With
    // both finished the call is a plain 50 ms pause before the next waitpid.
    pollfd fds[2] = {{open_out ? out[0] : -1, POLLIN, 0}, {open_err ? err[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, 50) > 0) relay_all();
  }
}

// When the query fails, its error text takes the place of the state line, so the message in
// install still gives a reason.
std::string query_text() {
  auto st = svc::query(service::kServiceName);
  if (!st) return st.error().text;
  return "SERVICE_NAME: Ondara STATE: " + std::to_string(st->state) + " WIN32_EXIT_CODE: " +
         std::to_string(st->win32_exit) + " SERVICE_EXIT_CODE: " + std::to_string(st->specific_exit);
}

}  // namespace

// Works through the steps in order. A missing program path, a folder that cannot be created or a
// failed copy ends the installation at once; failed shortcuts, registry entries and link
// registration are recorded and the next step follows.
void install(bool with_service, InstallLog& log, const InstallOptions& options) {
  std::string own = service::exe_path_text();
  // This bare name stands for a path that could not be read; without a source there is nothing to
  // copy.
  if (own == "vantora.exe") {
    log.fail("find own program file", "the program's own path cannot be read");
    return;
  }
  fs::path dir = main::install_dir(), installed = main::installed_exe_path();
  Status made = base::create_dirs(dir);
  if (!log.step("create folder " + dir.string(), true, made)) return;

  // When the program already runs from its installed place, the swap would move aside the very
  // file it has to copy from.
  if (!main::same_path(own, installed)) {
    // Remembered before the stop, because afterwards the query could no longer tell whether the
    // service has to be started again.
    bool service_ran = service::is_running();
    if (service_ran) {
      log.info("service is running - stopping it for the swap");
      (void)svc::control(service::kServiceName, svc::kControlStop);
      (void)svc::wait_for_state(service::kServiceName, svc::kStopped, std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    auto stopped = procs::stop_folder_processes(dir, ::getpid());
    if (!stopped.empty()) {
      std::string all;
      for (const auto& s : stopped) all += (all.empty() ? "" : ", ") + s;
      log.info("stopped running instances: " + all);
    }
    Status copied = base::ok();
    std::error_code ec;
    // Stays true when there was no old program. After a failed move the copy is skipped and copied
    // keeps the move's error, which the step below then reports.
    bool moved = true;
    if (fs::exists(installed, ec)) {
      copied = move_aside(installed);
      moved = bool(copied);
    }
    if (moved) copied = copy_program(own, installed);
    if (service_ran && moved) (void)svc::start(service::kServiceName);
    if (!log.step("copy program to " + installed.string(), true, copied)) return;
  } else {
    log.info("program already runs from the install folder - no copy needed");
  }

  std::error_code ec;
  // Clears what move_aside left, now or in earlier runs. For a program called prog the prefix is
  // prog.old, which matches prog.old as well as prog.old3, in upper or lower case. An unreadable
  // folder yields an empty loop, and a file that cannot be removed simply stays.
  std::string prefix = lower(installed.filename().replace_extension(".old").string());
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (lower(e.path().filename().string()).starts_with(prefix)) {
      std::error_code rm;
      fs::remove(e.path(), rm);
    }
  }

  log.step("start menu entry " + main::start_menu_shortcut_path().string(), false,
           create_shortcut(main::start_menu_shortcut_path(), installed,
                           i18n::tr_fmt("{} - Fernwartung ohne Konto", std::string("Brenvik Remote"))));
  log.step("desktop shortcut " + main::desktop_shortcut_path().string(), false,
           create_shortcut(main::desktop_shortcut_path(), installed, "Brenvik Remote"));
  for (const auto& old : main::old_shortcut_paths()) {
    if (!fs::exists(old, ec)) continue;
    std::error_code rm;
    fs::remove(old, rm);
    log.step("remove old shortcut " + old.string(), false,
             rm ? Status(base::fail(rm.message())) : Status(base::ok()));
  }
  log.step("\"Apps & Features\" entry HKLM\\" + std::string(kUninstallKey), true, write_uninstall_entry(installed));
  log.step("vantora:// link registration", false, applink::register_schemes(installed, true));
  if (options.tunnel_block) options.tunnel_block(log);

  if (!with_service) return;
  std::string label = "service \"Ondara\"";
  // The installed copy registers the service in a process of its own, so the command runs from the
  // installed path even when this installer was started elsewhere.
  auto ran = run_child(installed, "--install-service", options.service_command_limit);
  if (!ran) {
    log.fail(label, "could not start " + installed.string() + " --install-service: " + ran.error().text());
    return;
  }
  // The inner optional is empty after a signal and so differs from 0 too: exit code 3 reads as
  // Some(3), a signal as None. This is just a warning, because the polling below judges by the
  // state the service really reaches.
  if (*ran != std::optional<int>(0))
    log.warn(label, "--install-service ended with exit code " +
                        (*ran ? "Some(" + std::to_string(**ran) + ")" : std::string("None")));
  // The state is checked before the deadline, so even a limit of 0 gets one look. With the default
  // 20 s and a pause of 500 ms there are about 40.
  auto deadline = Clock::now() + options.running_limit;
  for (;;) {
    bool installed_now = service::is_installed();
    bool running = service::is_running();
    if (running) {
      log.ok(label + " installed and RUNNING");
      return;
    }
    if (Clock::now() >= deadline) {
      std::string msg = installed_now
                            ? "service is installed but not RUNNING after 20 s - see service.log in %ProgramData%"
                            : "service does not exist after --install-service (sc query: 1060)";
      std::string q = query_text();
      if (!q.empty()) msg += " (sc query: " + q + ")";
      log.fail(label, msg);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

}  // namespace setup

namespace cli_tools {
namespace {

// Starts at 1 to skip the program name. The first match wins, and an option standing last has no
// value and gives none: in {ondara, --install, --name, PC} the name is found at 2 and PC returned.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return std::nullopt;
}

// A clock set before 1970 gives 0; the cast would otherwise turn the negative count into a huge
// number.
uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? uint64_t(s.count()) : 0;
}

// The session whose user gets the window after the installation: the console's, when a
// user is logged in there (the session the service starts its agent in).
std::optional<service::UserSession> window_session() {
  const auto console = service::current_console_session();
  if (!console) return std::nullopt;
  for (const auto& s : service::current_sessions())
    if (s.id == *console && s.active && !base::trim(s.user).empty()) return s;
  return std::nullopt;
}

// The window in that user's session: the service's agent opens it when it takes the marker,
// else the installer starts it as that user.
std::string open_window(const std::optional<service::UserSession>& session, bool wait_for_agent) {
  update::UserSessionEnv env;
  // env borrows this clock through a raw pointer, so the owner has to live until the call below
  // has returned.
  auto clock = base::system_clock();
  env.clock = clock.get();
  env.ui_instance_exists = main::ui_instance_exists;
  env.start_as_user = [&session](const std::filesystem::path& program) -> Status {
    if (!session) return base::fail("no user is logged in");
    auto pid = service::spawn_in_session(&*session, false, {program.string()});
    if (!pid) return std::unexpected(pid.error());
    // The window outlives this function and is not waited for, so its exit status has to be
    // collected in the background or it would remain a zombie while the installer runs.
    platform::reap_in_background(*pid);
    return base::ok();
  };
  return update::open_ui_in_user_session(main::installed_exe_path(), wait_for_agent, env);
}

void fs_remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

}  // namespace

// Exit code 2 means missing root rights, 3 a bad option or a setup job that could not be stored, 1
// errors during the installation itself. Both 2 and 3 are decided before the program folder is
// touched.
int install(const std::vector<std::string>& args) {
  setup::InstallLog log;
  log.log_path = install_log_path();
  std::error_code ec;
  std::filesystem::create_directories(log.log_path->parent_path(), ec);
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i) joined += (i > 1 ? " " : "") + args[i];
  log.write_line("---- Ondara 0.42.60 install, args: " + joined);
  int code = 0;
  // Reads code by reference, so each exit path sets code first and then returns through here. That
  // way the closing line reaches both console and log.
  auto result = [&] {
    std::string line = "RESULT exit code " + std::to_string(code) + " (" + std::to_string(log.errors.size()) +
                       " error(s), " + std::to_string(log.warnings.size()) + " warning(s)) - log: " +
                       (log.log_path ? log.log_path->string() : std::string("-"));
    std::fprintf(code == 0 ? stdout : stderr, "%s\n", line.c_str());
    std::fflush(code == 0 ? stdout : stderr);
    log.write_line(line);
    return code;
  };
  if (!service::token_is_elevated()) {
    log.fail("administrator rights", "the installation needs root - start it with sudo or pkexec");
    code = 2;
    return result();
  }
  auto setup_code = option_value(args, "--setup");
  auto consent = option_value(args, "--consent");
  // Checked even without --setup, although the value is used just for the setup job; --name, in
  // contrast, is not looked at without --setup.
  if (consent && *consent != "ask" && *consent != "unattended") {
    log.fail("command line", "--consent muss ask oder unattended sein, nicht " + *consent);
    code = 3;
    return result();
  }
  if (setup_code) {
    std::string c(base::trim(*setup_code));
    if (!setup_service::code_ok(c)) {
      log.fail("command line", "ungueltiger Setup-Code: " + *setup_code);
      code = 3;
      return result();
    }
    // An absent --consent is stored as empty text, so the job can be told apart from one that
    // asked for either mode.
    setup_service::Job job{.code = c, .name = {}, .consent = consent.value_or(""), .at = unix_seconds()};
    if (auto n = option_value(args, "--name")) {
      if (!base::is_valid_utf8(*n)) {
        log.fail("command line", "--name ist kein gueltiger Text (UTF-8)");
        code = 3;
        return result();
      }
      job.name = browser_login::clean_device_name(*n);
    }
    if (!log.step("store setup job (code " + c + ")", true, setup_service::write_pending_setup(job))) {
      code = 3;
      return result();
    }
  }
  bool with_service = std::find(args.begin(), args.end(), "--with-service") != args.end();
  const bool start_window = std::find(args.begin(), args.end(), "--no-start") == args.end();
  // With --no-start there is no session, and so neither a marker is written nor a window opened.
  const auto session = start_window ? window_session() : std::nullopt;
  // Written first: the agent the service starts during the installation takes it at its start.
  if (session) (void)update::mark_open_after_install(session->id, *base::system_clock());
  setup::InstallOptions options;
  options.tunnel_block = service::update_parts().tunnel_block;
  setup::install(with_service, log, options);
  code = log.errors.empty() ? 0 : 1;
  if (code == 0) {
    std::string id;
    if (auto p = hostside::Published::load()) id = p->id;
    for (const auto& l : setup::install_info(id)) log.info(l);
    // Waiting for the agent makes sense only if the service was requested and a marker was due for
    // a logged-in user; otherwise open_window is told not to wait.
    if (start_window) log.info(open_window(session, with_service && session.has_value()));
  } else if (session) {
    // After a failed installation the marker must go, or an agent starting later could still open
    // the window for it.
    if (auto flag = update::open_after_install_flag()) fs_remove_quietly(*flag);
  }
  return result();
}

}  // namespace cli_tools
