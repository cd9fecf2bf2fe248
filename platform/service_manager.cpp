// The manager's client side: table changes (root only), start, controls and
// queries. Controls travel to the service's supervisor over its socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/child_process.hpp"
#include "platform/service_manager.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"
#include "platform/service_table_impl.hpp"

extern char** environ;

namespace platform::services {
namespace {

using nlohmann::json;

bool is_root() { return ::geteuid() == 0; }

// Converts to a failed SysResult of whatever value type the caller returns.
std::unexpected<SysError> err(uint32_t code) { return std::unexpected(sys_error(code)); }

// Gives nothing both for a file that cannot be read and for one that does not parse; callers
// choose their own fallback.
std::optional<ServiceStatus> read_status_file(std::string_view name) {
  auto text = base::read_file(table_file(name, ".status"), 4096);
  if (!text) return std::nullopt;
  return parse_status_line(base::trim(*text));
}

// One request line to the supervisor, one answer line back.
std::optional<std::string> ask_supervisor(std::string_view name, std::string_view line,
                                          std::chrono::milliseconds limit) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = table_file(name, ".sock").string();
  // The path must fit with its closing zero, which the copy below includes, so a length equal to
  // the array size is already too long.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. The limit applies
  // to each socket call, not to the exchange as a whole.
  timeval tv{long(limit.count() / 1000), long((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(line);
  out += '\n';
  // MSG_NOSIGNAL turns a closed peer into an error return where SIGPIPE could end this process. A
  // short send counts as a failure.
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string in;
  char buf[256];
  // The answer may come in pieces, so reading goes on until the newline; the size bound stops a
  // peer that sends none.
  while (in.find('\n') == std::string::npos && in.size() < 4096) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; a negative result includes the receive timeout.
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  ::close(fd);
  size_t nl = in.find('\n');
  // A line cut off before its newline counts as no answer.
  if (nl == std::string::npos) return std::nullopt;
  return in.substr(0, nl);
}

// "ok <status>" or "err <code>".
SysResult<ServiceStatus> parse_answer(const std::optional<std::string>& answer) {
  // Silence becomes kErrNotActive, which start() reads as a supervisor that may be ending.
  if (!answer) return err(kErrNotActive);
  std::string_view a = *answer;
  if (a.starts_with("ok ")) {
    if (auto st = parse_status_line(a.substr(3))) return *st;
  } else if (a.starts_with("err ")) {
    uint32_t code = 0;
    // Skips the four characters of "err ", so "err 1058" gives 1058. Zero or an unreadable number
    // falls through to kErrNotActive.
    auto r = std::from_chars(a.data() + 4, a.data() + a.size(), code);
    if (r.ec == std::errc() && code != 0) return err(code);
  }
  return err(kErrNotActive);
}

}  // namespace

SysError sys_error(uint32_t code) { return SysError{code, sys_error_text(code)}; }

// Appends the number to each text, so 13 gives "The data is invalid. (os error 13)". Codes without
// a text of their own can still be told apart by that number.
std::string sys_error_text(uint32_t code) {
  std::string msg;
  switch (code) {
    case kErrAccessDenied: msg = "Access is denied."; break;
    case 123: msg = "The filename, directory name, or volume label syntax is incorrect."; break;
    case 13: msg = "The data is invalid."; break;
    case kErrInvalidControl: msg = "The requested control is not valid for this service."; break;
    case 1053: msg = "The service did not respond to the start or control request in a timely fashion."; break;
    case kErrAlreadyRunning: msg = "An instance of the service is already running."; break;
    case 1058: msg = "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."; break;
    case kErrDoesNotExist: msg = "The specified service does not exist as an installed service."; break;
    case kErrCannotAcceptControl: msg = "The service cannot accept control messages at this time."; break;
    case kErrNotActive: msg = "The service has not been started."; break;
    case kErrControllerConnect: msg = "The service process could not connect to the service controller."; break;
    case kErrProcessAborted: msg = "The process terminated unexpectedly."; break;
    case kErrLogonFailed: msg = "The service did not start due to a logon failure."; break;
    case kErrMarkedForDelete: msg = "The specified service has been marked for deletion."; break;
    case kErrServiceExists: msg = "The specified service already exists."; break;
    case kErrNoSupervisorEntry: msg = "This program cannot supervise a service: it does not run the supervisor entry."; break;
    default: msg = "System error."; break;
  }
  return msg + " (os error " + std::to_string(code) + ")";
}

// Seven decimal numbers in the order parse_status_line reads them; the two must change together.
// The line serves both the status file and the supervisor's "ok" answer.
std::string status_line(const ServiceStatus& st) {
  return std::to_string(st.state) + " " + std::to_string(st.controls) + " " + std::to_string(st.win32_exit) + " " +
         std::to_string(st.specific_exit) + " " + std::to_string(st.checkpoint) + " " + std::to_string(st.wait_hint) +
         " " + std::to_string(st.pid);
}

// Reads what status_line writes: "7 1 0 0 0 0 812" gives state 7, controls 1 and pid 812, with
// zeros between. Fewer than seven numbers, a minus sign or any trailing text fails the whole line.
std::optional<ServiceStatus> parse_status_line(std::string_view line) {
  uint64_t v[7];
  const char* p = line.data();
  const char* end = line.data() + line.size();
  for (int i = 0; i < 7; ++i) {
    while (p < end && *p == ' ') ++p;
    auto r = std::from_chars(p, end, v[i]);
    // Values are read as 64 bits and then held to 32, so the casts below lose nothing.
    if (r.ec != std::errc() || v[i] > 0xFFFFFFFFull) return std::nullopt;
    p = r.ptr;
  }
  while (p < end && *p == ' ') ++p;
  // The bound on the pid keeps it within a signed 32-bit pid_t, so it cannot turn negative.
  if (p != end || v[0] < kStopped || v[0] > 7 || v[6] > 0x7FFFFFFF) return std::nullopt;
  ServiceStatus st;
  st.state = uint32_t(v[0]);
  st.controls = uint32_t(v[1]);
  st.win32_exit = uint32_t(v[2]);
  st.specific_exit = uint32_t(v[3]);
  st.checkpoint = uint32_t(v[4]);
  st.wait_hint = uint32_t(v[5]);
  st.pid = pid_t(v[6]);
  return st;
}

std::optional<ServiceStatus> parse_status_line_for_test(std::string_view line) { return parse_status_line(line); }

// Trusts the .host record only as far as a process can be opened from it and has not ended, so a
// record left behind gives nothing.
std::optional<RunRecord> live_supervisor(std::string_view name) {
  auto rec = read_record(table_file(name, ".host"));
  if (!rec) return std::nullopt;
  int fd = open_recorded(*rec);
  if (fd < 0) return std::nullopt;
  // A zero limit asks for the present state without waiting.
  bool ended = wait_exit(fd, std::chrono::milliseconds(0));
  ::close(fd);
  if (ended) return std::nullopt;
  return rec;
}

SysResult<void> create(std::string_view name, const ServiceDefinition& def) {
  if (!is_root()) return err(kErrAccessDenied);
  if (!valid_service_name(name) || def.program.empty()) return err(123);
  // A service marked for deletion still counts as installed. The separate code tells the caller
  // that the name may become free, which wait_out_deletion can wait for.
  if (is_installed(name)) return err(marked_for_deletion(name) ? kErrMarkedForDelete : kErrServiceExists);
  if (!write_definition(name, def)) return err(kErrAccessDenied);
  return {};
}

SysResult<ServiceDefinition> open(std::string_view name) {
  if (!is_installed(name)) return err(kErrDoesNotExist);
  auto d = read_definition(name);
  // The service is installed but its definition cannot be read, which differs from its not
  // existing.
  if (!d) return err(13);
  return *d;
}

SysResult<void> change_config(std::string_view name, const ServiceDefinition& def) {
  if (!is_root()) return err(kErrAccessDenied);
  if (!is_installed(name)) return err(kErrDoesNotExist);
  if (marked_for_deletion(name)) return err(kErrMarkedForDelete);
  // An empty program gives 13 here, while create() answers 123.
  if (def.program.empty()) return err(13);
  if (!write_definition(name, def)) return err(kErrAccessDenied);
  return {};
}

// Deletes the service at once when nothing runs for it, and otherwise leaves a mark for a later
// deletion. Success can therefore mean "marked"; a caller that needs it gone goes on to
// finish_deletion or wait_out_deletion.
SysResult<void> remove(std::string_view name) {
  if (!is_root()) return err(kErrAccessDenied);
  if (!is_installed(name)) return err(kErrDoesNotExist);
  if (marked_for_deletion(name)) return err(kErrMarkedForDelete);
  {
    // Does not wait for the lock: a busy one leads to the mark below. The lock is held through the
    // checks and the removal, and the block ends it before settle_deletion runs.
    auto lock = ServiceLock::take(name, std::chrono::milliseconds(0), false);
    // The program is checked besides the supervisor, since it may still run after its supervisor
    // has ended.
    if (lock.state() != ServiceLock::State::Busy && !live_supervisor(name) && !running_pid(name)) {
      std::error_code ec;
      fs::remove(table_file(name, ".host"), ec);
      remove_service_files(name);
      return {};
    }
  }
  if (!base::write_file_atomic(table_file(name, ".delete"), "")) return err(kErrAccessDenied);
  // Its supervisor may have ended while the mark was written, without seeing it.
  (void)settle_deletion(name);
  return {};
}

namespace {

// Waits while the service is marked for deletion and not gone yet, until `deadline`;
// `tick` runs between the looks. True once it is no longer marked.
bool wait_while_marked(std::string_view name, std::chrono::steady_clock::time_point deadline,
                       const std::function<void()>& tick) {
  // `seen` stays false on the first look, so a service that was not marked to begin with returns
  // true at once.
  for (bool seen = false;;) {
    // Opened before the look, so that a deletion going on then is waited for below.
    const int lock_fd = ::open(table_file(name, ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool marked = is_installed(name) && marked_for_deletion(name);
    // The mark can vanish before the definition does. Taking the shared lock waits for the
    // deleter, for up to 100 * 20 ms = 2 s, which may run past `deadline`.
    if (!marked && seen && lock_fd >= 0) {
      // Whoever deletes it holds the lock until the definition is gone as well.
      for (int i = 0; i < 100 && ::flock(lock_fd, LOCK_SH | LOCK_NB) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Closing also gives up the shared lock if it was taken.
    if (lock_fd >= 0) ::close(lock_fd);
    if (!marked) return true;
    seen = true;
    // Tested after the look, so a deadline already past still gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Only waits: it sends no stop, so a service that keeps running uses up the limit and fails with
// kErrMarkedForDelete.
SysResult<void> wait_out_deletion(std::string_view name, std::chrono::milliseconds limit) {
  if (!wait_while_marked(name, std::chrono::steady_clock::now() + limit, {})) return err(kErrMarkedForDelete);
  return {};
}

// Goes from mild to hard: repeated stop requests until `limit`, then SIGKILL to the program, then
// stop_service for whatever is left. The later waits of 5 s and 1 s, and the time stop_service
// takes, come on top of `limit`.
SysResult<void> finish_deletion(std::string_view name, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // Begins at the clock's epoch, so the first request normally goes out as soon as the service is
  // seen running.
  auto asked = Clock::time_point{};
  // A stop it could not take while it started (or ended) is asked for again once it runs.
  const auto ask_again = [&] {
    auto st = query(name);
    // The look repeats about every 50 ms; the one-second gap keeps that from flooding the
    // supervisor with stops.
    if (st && st->state == kRunning && Clock::now() - asked >= std::chrono::seconds(1)) {
      asked = Clock::now();
      (void)control(name, kControlStop);
    }
  };
  if (wait_while_marked(name, Clock::now() + limit, ask_again)) return {};
  // It does not stop: its program is ended, and its supervisor deletes it as it would after a stop.
  if (auto rec = read_run_record(name)) {
    // The signal goes through a process descriptor, so it cannot hit another process that has
    // since got the same pid.
    if (int fd = open_recorded(*rec); fd >= 0) {
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      ::close(fd);
    }
  }
  if (wait_while_marked(name, Clock::now() + std::chrono::seconds(5), {})) return {};
  // Nor does its supervisor answer: it ends too, and what they leave goes with them.
  (void)stop_service(name, std::chrono::seconds(1));
  if (wait_while_marked(name, Clock::now() + std::chrono::seconds(1), {})) return {};
  return err(kErrMarkedForDelete);
}

// Hands the request to a live supervisor if there is one; otherwise it runs this same program
// again as the supervisor and waits for signs that it came up. The checks on the definition come
// first, so a disabled service or an unknown account starts no process.
SysResult<void> start(std::string_view name) {
  if (!is_root()) return err(kErrAccessDenied);
  auto def = open(name);
  if (!def) return std::unexpected(def.error());
  if (marked_for_deletion(name)) return err(kErrMarkedForDelete);
  if (def->start_type == kStartDisabled) return err(1058);
  // An empty account skips the lookup.
  if (!def->account.empty() && !find_account(def->account)) return std::unexpected(logon_failure(def->account));
  if (live_supervisor(name)) {
    // A supervisor waiting to restart its program by the failure actions starts it now.
    auto answer = parse_answer(ask_supervisor(name, "start", std::chrono::seconds(3)));
    if (!answer) {
      const uint32_t code = answer.error().code;
      // A supervisor that refuses "start" this way has nothing to restart, so the caller is told
      // that the service already runs.
      if (code == kErrInvalidControl) return err(kErrAlreadyRunning);
      if (code != kErrNotActive) return std::unexpected(answer.error());
      // No answer: a supervisor that is ending lets a new one start once it is gone.
      for (int i = 0; i < 100 && live_supervisor(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Still alive after 100 waits of 20 ms, about 2 s: a second supervisor is not started beside
      // it.
      if (live_supervisor(name)) return err(kErrAlreadyRunning);
    } else {
      // The supervisor took the request, so no new process is needed.
      return {};
    }
  }
  // A program that ends at once may take its supervisor with it before we look:
  // a new STOPPED status of its own says that it ran.
  const auto status_id = [&]() -> std::optional<std::tuple<ino_t, time_t, long>> {
    // The inode changes when the file is replaced and the time when it is rewritten, so either
    // kind of update shows.
    struct stat sb{};
    if (::stat(table_file(name, ".status").c_str(), &sb) != 0) return std::nullopt;
    return std::make_tuple(sb.st_ino, sb.st_mtim.tv_sec, sb.st_mtim.tv_nsec);
  };
  // Taken before the spawn; later, a program that ended very quickly could have written its status
  // already and it would look old.
  const auto before = status_id();
  // Re-run without the supervisor entry, this program would do its own work again
  // (a test program: all its tests, starting more of itself).
  if (!has_supervisor_entry()) return err(kErrNoSupervisorEntry);
  char exe[4096];
  // readlink adds no closing zero, so one byte is kept free for the one set below.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return err(kErrAccessDenied);
  exe[n] = 0;
  // The complete environment of the supervisor: nothing of the caller's is passed on. The table
  // root is made absolute so that it does not depend on a working directory.
  std::vector<std::string> env_s{"OD_SERVICE_SUPERVISOR=" + std::string(name),
                                 "VN_SERVICE_ROOT=" + fs::absolute(table_root()).string(),
                                 "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  // These pointers lead into the strings of env_s, which must stay unchanged until posix_spawn
  // returns.
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input, output and error go to /dev/null, so the supervisor does not hold the caller's
  // terminal or pipes open.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The new session detaches it from the caller's terminal. The two signal flags make the mask and
  // the defaults set below take effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so without this and the next call the supervisor
  // could miss a SIGTERM that the caller had blocked or ignored.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe, &fa, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself; any failure is reported as 1053.
  if (rc != 0) return err(1053);
  // The first process only forks the detached supervisor and ends.
  int status = 0;
  // Also reaps that first process, so it does not stay as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Up to 100 looks 30 ms apart, about 3 s, before giving up with 1053.
  for (int i = 0; i < 100; ++i) {
    if (live_supervisor(name) && read_status_file(name)) return {};
    // If there was no status file before, the first one to appear counts as new.
    if (auto now = status_id(); now && now != before) {
      auto st = read_status_file(name);
      if (st && st->state == kStopped) return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return err(1053);
}

SysResult<ServiceStatus> control(std::string_view name, uint32_t code) {
  if (!is_root()) return err(kErrAccessDenied);
  if (!is_installed(name)) return err(kErrDoesNotExist);
  if (!live_supervisor(name)) return err(kErrNotActive);
  // Code 1 is sent as the line "control 1". The status returned is the supervisor's own answer,
  // and a missing answer gives kErrNotActive.
  return parse_answer(ask_supervisor(name, "control " + std::to_string(code), std::chrono::seconds(3)));
}

SysResult<ServiceStatus> query(std::string_view name) {
  if (!is_installed(name)) return err(kErrDoesNotExist);
  // Liveness first: a supervisor that ends meanwhile has written its last status by then.
  const bool live = live_supervisor(name).has_value();
  auto st = read_status_file(name).value_or(ServiceStatus{});
  // The last status written may still name a running state and an old pid, so these are
  // overridden. The exit codes are kept, so the caller can see how the service ended.
  if (!live) {
    st.state = kStopped;
    st.controls = 0;
    st.pid = 0;
    st.checkpoint = 0;
    st.wait_hint = 0;
  }
  return st;
}

// Running out of time is not an error: the last status is returned, and the caller must compare
// its state. An error from query, such as a service that is gone, ends the wait at once.
SysResult<ServiceStatus> wait_for_state(std::string_view name, uint32_t state, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto st = query(name);
    if (!st || st->state == state || std::chrono::steady_clock::now() >= end) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Used by stop_service: the supervisor stops the program; a supervisor that does
// not end in time is ended with its program.
bool stop_through_supervisor(std::string_view name, std::chrono::milliseconds grace) {
  auto sup = live_supervisor(name);
  // False means there was no supervisor to ask, so the caller has to deal with the program itself.
  // True says that there was one, not that the stop succeeded.
  if (!sup) return false;
  (void)ask_supervisor(name, "control 1", std::chrono::seconds(2));
  int fd = open_recorded(*sup);
  // The supervisor has ended since the look above.
  if (fd < 0) return true;
  // Waits for the supervisor to end, first for `grace`, then 5 s after SIGTERM, then up to 5 s
  // more after SIGKILL.
  if (!wait_exit(fd, grace)) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
    if (!wait_exit(fd, std::chrono::seconds(5))) {
      // The program is killed before its supervisor, because a supervisor ended by SIGKILL gets no
      // chance to stop it.
      if (auto prog = running_pid(name)) ::kill(*prog, SIGKILL);
      ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
      wait_exit(fd, std::chrono::seconds(5));
    }
  }
  ::close(fd);
  return true;
}

std::string boot_unit_text(std::string_view name, const fs::path& supervisor_program, const fs::path& table) {
  // Quotes a value for the unit file when it holds a blank, tab, quote or backslash: /opt/my app
  // becomes "/opt/my app". Quotes and backslashes inside get a backslash in front.
  auto quote = [](const std::string& s) {
    if (s.find_first_of(" \t\"\\") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  std::string n(name);
  // Runs the supervisor through the same OD_SERVICE_SUPERVISOR variable that start() sets, with
  // OD_SERVICE_FOREGROUND added, as Type=simple takes the launched process for the service itself.
  // KillMode=mixed sends SIGTERM to that process alone, and after the 30 s SIGKILL reaches
  // whatever remains in the unit.
  return "[Unit]\n"
         "Description=Ondara service " + n + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "Environment=OD_SERVICE_SUPERVISOR=" + n + "\n"
         "Environment=OD_SERVICE_FOREGROUND=1\n"
         "Environment=" + quote("VN_SERVICE_ROOT=" + table.string()) + "\n"
         "ExecStart=" + quote(supervisor_program.string()) + "\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=30\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// systemd creates its runtime folder when it is the running init, so having systemctl installed is
// not enough. An error while looking counts as no.
bool systemd_runs(const fs::path& runtime_dir) {
  std::error_code ec;
  return fs::is_directory(runtime_dir, ec);
}

// A blank override counts as unset, and likewise in boot_unit_dir.
bool systemd_runs() {
  if (auto v = base::env("OD_SYSTEMD_RUN_DIR"); v && !base::trim(*v).empty()) return systemd_runs(fs::path(*v));
  return systemd_runs("/run/systemd/system");
}

// Fails only when systemctl cannot be started; otherwise callers must look at the number
// themselves. An end by signal gives 128 plus the signal, so SIGKILL (9) gives 137.
Result<int> systemctl(const std::vector<std::string>& args) {
  platform::QuietStart how;
  auto started = platform::start_quiet("systemctl", args, how);
  if (!started) return base::fail("systemctl: " + started.error().text());
  int status = 0;
  while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path boot_unit_dir() {
  if (auto v = base::env("OD_SYSTEMD_UNIT_DIR"); v && !base::trim(*v).empty()) return fs::path(*v);
  return "/etc/systemd/system";
}

namespace {

bool valid_unit_file(std::string_view unit) {
  // ".service" has 8 characters, so a longer size means a name stands before it. That name is
  // checked like a service name before callers join it to a path.
  return unit.ends_with(".service") && unit.size() > 8 && valid_service_name(unit.substr(0, unit.size() - 8));
}

}  // namespace

// False means there is no systemd and nothing was written; true means the unit is installed and
// enabled. A failure part-way leaves the earlier steps in place, and a repeated call replaces the
// file and the link.
Result<bool> install_boot_unit(std::string_view name, std::string_view unit_file, const fs::path& program, bool systemd) {
  if (!systemd) return false;
  if (!valid_service_name(name) || !valid_unit_file(unit_file)) return base::fail("invalid unit name");
  const fs::path dir = boot_unit_dir(), unit = dir / std::string(unit_file);
  base::WriteOptions opt;
  opt.create_parents = true;
  // Mode 0644: readable by everyone, writable by the owner.
  opt.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  if (auto st = base::write_file_atomic(unit, boot_unit_text(name, program, fs::absolute(table_root())), opt); !st)
    return base::fail(st.error());
  // Enabled as `systemctl enable` does it for WantedBy=multi-user.target: a link in the target's wants folder.
  const fs::path wants = dir / "multi-user.target.wants", link = wants / std::string(unit_file);
  std::error_code ec;
  fs::create_directories(wants, ec);
  if (ec) return base::fail("cannot create " + wants.string() + ": " + ec.message());
  // create_symlink fails on an existing name, so a link from an earlier install goes first. The
  // next call sets `ec` anew, so a missing link does no harm.
  fs::remove(link, ec);
  fs::create_symlink(unit, link, ec);
  if (ec) return base::fail("cannot link " + link.string() + ": " + ec.message());
  // The reload comes first so that systemd knows the new unit file before it is enabled.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"daemon-reload"},
                                               std::vector<std::string>{"enable", std::string(unit_file)}}) {
    auto rc = systemctl(args);
    if (!rc) return base::fail(rc.error());
    if (*rc != 0) return base::fail("systemctl " + args[0] + " ended with exit code " + std::to_string(*rc));
  }
  return true;
}

Status start_boot_unit(std::string_view unit_file) {
  if (!valid_unit_file(unit_file)) return base::fail("invalid unit name");
  auto rc = systemctl({"start", std::string(unit_file)});
  if (!rc) return base::fail(rc.error());
  // A nonzero exit is a failure here, unlike in systemctl(), which just returns it.
  if (*rc != 0) return base::fail("systemctl start ended with exit code " + std::to_string(*rc));
  return base::ok();
}

Status remove_boot_unit(std::string_view unit_file) {
  if (!valid_unit_file(unit_file)) return base::fail("invalid unit name");
  const fs::path dir = boot_unit_dir();
  const bool systemd = systemd_runs();
  std::error_code present;
  // Noted before the files go, because the reload at the end depends on it too.
  const bool written = fs::exists(dir / std::string(unit_file), present);
  // A unit left enabled would start, at every boot, a program that is gone.
  if (systemd && written)
    for (const char* verb : {"stop", "disable"}) (void)systemctl({verb, std::string(unit_file)});
  // The link goes before the unit file, so a failure between the two leaves no link to a missing
  // unit.
  for (const fs::path& p : {dir / "multi-user.target.wants" / std::string(unit_file), dir / std::string(unit_file)}) {
    std::error_code ec;
    // A path that does not exist sets no error, so removing a unit twice succeeds.
    fs::remove(p, ec);
    if (ec) return base::fail("cannot remove " + p.string() + ": " + ec.message());
  }
  // Makes systemd drop the unit it had loaded; the result is ignored because the files are already
  // gone.
  if (systemd && written) (void)systemctl({"daemon-reload"});
  return base::ok();
}

}  // namespace platform::services
