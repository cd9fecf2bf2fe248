/*
 * Installs, replaces, runs and cleans up after the separate tunnel program and reads the state of
 * its service. Commands go through run_split, which starts the program, collects both output
 * streams and enforces a time limit; the callers turn exit codes into results and error texts. New
 * program files are first written beside the target under the extension .new and then moved into
 * place. Service access for the replacement goes through ServiceControl, so replace_tunnel_exe can
 * work with other functions than the real ones.
 */
#include "platform/service_manager.hpp"
#include "update/blob/tunnel_blob.hpp"
#include "update/tunnel_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/install_paths.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"
#include "platform/service_table.hpp"
#include "update/download.hpp"
#include "update/replace_file.hpp"

// Handed to posix_spawn so that the tunnel program gets this process's environment.
extern char** environ;

namespace setup_service {

namespace {

namespace svc = platform::services;

// symlink_status does not follow links, so a link to a regular file gives false, as does a missing
// path.
bool plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

std::string lossy(std::string_view bytes) {
  return base::is_valid_utf8(bytes) ? std::string(bytes) : base::utf8_encode(base::utf8_decode(bytes));
}

struct SplitRun {
  // Empty when the child did not exit by itself, for example when a signal ended it.
  std::optional<int> exit_code;
  std::string out, err;
};
Result<SplitRun> run_split(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit);

Status write_new(const fs::path& target, std::string_view bytes) {
  base::WriteOptions o;
  // Mode 0755: everyone may read and run the program, only the owner may write it.
  o.mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
           fs::perms::others_exec;
  return base::write_file_atomic(target, bytes, o);
}

// od-tunnel becomes od-tunnel.new in the same folder, which keeps the later rename within one
// directory.
fs::path new_name_of(const fs::path& program) {
  fs::path p = program;
  return p.replace_extension("new");
}

}  // namespace

std::string debug_text(const SvcState& s) {
  return std::string("SvcState { auto: ") + (s.auto_start ? "true" : "false") +
         ", running: " + (s.running ? "true" : "false") + " }";
}

// A stopped automatic service gives "Some(SvcState { auto: true, running: false })", an absent
// state "None".
std::string debug_text(const std::optional<SvcState>& s) { return s ? "Some(" + debug_text(*s) + ")" : "None"; }

// The tunnel's folder lies beside the main program's: /opt/ondara gives /opt/Ondara Tunnel. With
// no parent the result is a relative path.
fs::path tunnel_install_dir() {
  fs::path parent = main::install_dir().parent_path();
  return parent.empty() ? fs::path("Ondara Tunnel") : parent / "Ondara Tunnel";
}

fs::path tunnel_exe_path() { return tunnel_install_dir() / "od-tunnel"; }

fs::path tunnel_data_dir() {
  return known_folders::machine_data() / "Ondara Tunnel";
}

// Both files must be there as regular files; a key without its configuration does not count as
// enrolled.
bool tunnel_enrolled(const fs::path& folder) {
  return plain_file(folder / "config.json") && plain_file(folder / "device.key");
}

ServiceControl real_service_control() {
  ServiceControl sc;
  sc.state = tunnel_service_state;
  sc.running = tunnel_service_running;
  // The result of stop is dropped; replace_tunnel_exe polls running() to see whether the service
  // has ended.
  sc.stop = [] { (void)svc::control(kTunnelService, svc::kControlStop); };
  sc.start = []() -> Status {
    auto r = svc::start(kTunnelService);
    if (!r) return base::fail(r.error().text);
    return base::ok();
  };
  sc.set_demand_start = []() -> Status {
    // The service layer's refusal stands for sc's non-zero exit and its report.
    const std::string what = "sc config " + std::string(kTunnelService) + " start= demand: ";
    auto def = svc::open(kTunnelService);
    if (!def) return base::fail(what + def.error().text);
    // The definition just read is written back with only the start type changed, so the other
    // settings stay as they were.
    def->start_type = svc::kStartDemand;
    if (auto r = svc::change_config(kTunnelService, *def); !r) return base::fail(what + r.error().text);
    return base::ok();
  };
  sc.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return sc;
}

std::optional<SvcState> tunnel_service_state() {
  auto def = svc::open(kTunnelService);
  if (!def) return std::nullopt;
  auto st = svc::query(kTunnelService);
  if (!st) return std::nullopt;
  // A service that is still starting counts as running here, whereas tunnel_service_running wants
  // it fully up.
  return SvcState{def->start_type == svc::kStartAuto, st->state == svc::kStartPending || st->state == svc::kRunning};
}

bool tunnel_service_running() {
  auto st = svc::query(kTunnelService);
  return st && st->state == svc::kRunning;
}

Result<TunnelRun> run_tunnel_command(const fs::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  auto r = run_split(program, args, limit);
  if (!r) return std::unexpected(r.error());
  // The error stream follows the whole standard output; the order in which the child wrote the
  // lines is not kept.
  return TunnelRun{r->exit_code, r->out + r->err};
}

namespace {

Result<SplitRun> run_split(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other programs started meanwhile; a write end held
  // open there would delay end of file. The dup2 actions below give the child its own copies as 1
  // and 2, which stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(program.string() + ": " + update::os_error_text(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::fail(program.string() + ": " + update::os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> a{program.string()};
  a.insert(a.end(), args.begin(), args.end());
  // argv only points into the strings of `a`, so `a` must not change or go away before the last
  // spawn attempt.
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so the checks below use rc and not errno.
  int rc = ::posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ);
  // A program written a moment ago stays busy while another thread's fork still holds it open.
  for (int i = 0; i < 20 && rc == ETXTBSY; ++i) {
    // 20 retries with 50 ms between them wait about one second in all before the error stands.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rc = ::posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return base::fail(program.string() + ": " + update::os_error_text(rc));
  }
  std::string text[2];
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  // Both pipes are read side by side, since a child blocked on one full pipe would never finish
  // the other. The loop ends once both reach end of file, which is possible only because the
  // parent's write ends were closed above.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Each wait lasts at most a second, which keeps the value within int for any limit; the
    // deadline is checked again before the next wait.
    int n = ::poll(fds, 2, int(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      // Reading goes on after the stored text has reached 1 MiB and the surplus is dropped, so the
      // child does not block on a full pipe.
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        // A chatty child cannot fill the memory: its report is a few lines.
        if (text[i].size() < (1u << 20)) text[i].append(buf, size_t(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores a negative descriptor, and the loop condition takes it as a finished
        // stream.
        fds[i].fd = -1;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The kill has to come before waitpid, which would otherwise wait for the overdue child to end
  // by itself.
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  // Waiting also clears the child's process table entry; the call is repeated when a signal
  // interrupts it.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the output collected so far is discarded and only the error is returned.
  if (timed_out) {
    return base::fail("od-tunnel " + (args.empty() ? std::string() : args[0]) + " did not finish within " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s");
  }
  SplitRun run;
  if (WIFEXITED(st)) run.exit_code = WEXITSTATUS(st);
  run.out = lossy(text[0]);
  run.err = lossy(text[1]);
  return run;
}

}  // namespace

// Joins the non-empty trimmed lines into one for a log: "one\n\n two \n" gives "one | two".
std::string output_summary(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view piece = base::trim(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (!piece.empty()) {
      if (!out.empty()) out += " | ";
      out += piece;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string exit_code_text(std::optional<int> code) { return code ? "Some(" + std::to_string(*code) + ")" : "None"; }

Result<std::string> activate_tunnel(const fs::path& program) {
  auto run = run_tunnel_command(program, {"activate"});
  if (!run) return std::unexpected(run.error());
  // An empty exit code does not equal 0, so a run ended by a signal is a failure and reads "exit
  // None: ...".
  if (run->exit_code == 0) return run->output;
  return base::fail("exit " + exit_code_text(run->exit_code) + ": " + output_summary(run->output));
}

Status install_tunnel_service(const fs::path& program) {
  // Limited like every other tunnel command: a hanging registration must not stop the service's thread.
  auto run = run_split(program, {"install"}, kTunnelCommandLimit);
  if (!run) return std::unexpected(run.error());
  if (run->exit_code == 0) return base::ok();
  // Only the error stream goes into the message, which is why this calls run_split and not
  // run_tunnel_command.
  return base::fail("exit " + exit_code_text(run->exit_code) + ": " + std::string(base::trim(run->err)));
}

// Brings program file and service registration into place without starting anything. With both
// present nothing changes; with only the file present that file is kept and registered; with no
// file the image is written out first. A failed registration takes back only a file written by
// this call.
TunnelInstallOutcome install_tunnel_inactive(std::span<const unsigned char> image, const fs::path& program,
                                             const std::function<bool()>& service_registered,
                                             const std::function<Status(const fs::path&)>& register_service) {
  using Kind = TunnelInstallOutcome::Kind;
  bool written = false;
  if (plain_file(program)) {
    if (service_registered()) return {Kind::AlreadyInstalled, {}};
  } else {
    std::error_code ec;
    fs::create_directories(program.parent_path(), ec);
    if (ec) return {Kind::Failed, program.parent_path().string() + ": " + ec.message()};
    // Writing beside the target and renaming means the program path never shows a half-written
    // file.
    const fs::path fresh = new_name_of(program);
    std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
    if (auto st = write_new(fresh, bytes); !st) return {Kind::Failed, st.error().text()};
    fs::rename(fresh, program, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(fresh, ignored);
      return {Kind::Failed, program.string() + ": " + ec.message()};
    }
    written = true;
  }
  if (auto st = register_service(program); !st) {
    // A file that was there before the call is left alone, whatever the registration did.
    if (written) {
      std::error_code ignored;
      fs::remove(program, ignored);
    }
    return {Kind::Failed, "register OndaraTunnel: " + st.error().text()};
  }
  return {Kind::Installed, std::string("tunnel installed inactive (") + (written ? "bundled" : "existing file") +
                               "), OndaraTunnel registered, not started"};
}

TunnelInstallOutcome install_tunnel_inactive() {
  // The update thread and the enrol job both write it out; one at a time.
  static std::mutex mu;
  // A second caller waits here and, if the first one succeeded, finds file and service in place
  // and gets AlreadyInstalled.
  std::lock_guard lk(mu);
  return install_tunnel_inactive(
      tunnel_image(), tunnel_exe_path(), [] { return svc::is_installed(kTunnelService); }, install_tunnel_service);
}

Status check_tunnel_package(const update::TunnelRelease& r, std::string_view bytes) {
  // This platform's programs are ELF files; the text stays the one the tunnel code knows.
  if (bytes.size() < 4 || bytes.substr(0, 4) != std::string_view("\x7f" "ELF", 4))
    return base::fail("tunnel package is not a Windows program");
  // The length is compared before the checksum, so a cut-off download is reported with both sizes
  // and without hashing it.
  if (bytes.size() != r.size)
    return base::fail("tunnel size mismatch (" + std::to_string(bytes.size()) + " instead of " +
                      std::to_string(r.size) + ")");
  if (update::sha256_hex(bytes) != r.sha256) return base::fail("tunnel checksum wrong");
  return base::ok();
}

// Gives true when the service was running and is running again, false when the file was replaced
// while the service was not running; it is not started then. An error can also come after the
// swap, when the new file is in place but the service did not start.
Result<bool> replace_tunnel_exe(std::string_view bytes, const fs::path& program, const ServiceControl& sc) {
  // Read before anything changes, because this decides at the end whether to restart.
  const bool was_running = sc.running();
  const fs::path fresh = new_name_of(program);
  if (auto st = write_new(fresh, bytes); !st) return std::unexpected(st.error());
  std::error_code ec;
  // The swap comes before the stop, so an error in it returns with the service untouched. With no
  // program there yet a plain rename is enough.
  if (!fs::exists(program, ec)) {
    fs::rename(fresh, program, ec);
    if (ec) return base::fail(program.string() + ": " + ec.message());
  } else if (auto st = update::replace_file(fresh, program); !st) {
    fs::remove(fresh, ec);
    return std::unexpected(st.error());
  }
  // After a rename nothing is left under this name and the call does nothing; otherwise it clears
  // what the replacement may have left.
  fs::remove(fresh, ec);
  if (!was_running) return false;
  sc.stop();
  // Waits up to 30 times 500 ms, so 15 s, for the service to end, and goes on to the start
  // attempts even if it has not.
  for (int i = 0; i < 30 && sc.running(); ++i) sc.sleep(std::chrono::milliseconds(500));
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto started = sc.start();
    // A start that reports an error still counts when the service is found running, for instance
    // because it was started elsewhere in the meantime.
    if (started || sc.running()) return true;
    sc.sleep(std::chrono::seconds(2));
  }
  return base::fail("OndaraTunnel did not start again");
}

Result<bool> replace_tunnel_exe(std::string_view bytes, const fs::path& program) {
  return replace_tunnel_exe(bytes, program, real_service_control());
}

// Deletes a fixed list of names and leaves everything else in the folder, audit.log included.
// `deleted` is added to and not cleared, so one list can serve several folders; one file's failure
// does not stop the rest.
void delete_tunnel_files(const fs::path& folder, std::vector<std::string>& deleted,
                         const std::function<void(const std::string&)>& log) {
  for (const char* name : {"config.json", "device.key", "device.crt", "allow.json", "enrol-request.json",
                           "gateway-auth.json", "config.tmp", "device.tmp", "allow.tmp", "enrol-request.tmp",
                           "gateway-auth.json.tmp"}) {
    const fs::path p = folder / name;
    if (::unlink(p.c_str()) == 0) {
      // A name already deleted from another folder is not listed twice.
      if (std::find(deleted.begin(), deleted.end(), name) == deleted.end()) deleted.emplace_back(name);
    } else if (errno != ENOENT) {
      if (log) log("WARN  tunnel cleanup: " + p.string() + " not deleted: " + update::os_error_text(errno));
    }
  }
}

base::Error sc_config_error(std::string_view io_error) { return base::Error("sc config: " + std::string(io_error)); }

}  // namespace setup_service
