/*
 * Keeps the service table as a folder of files that share a service's name: the JSON definition,
 * pid records, a lock and a deletion mark. A pid alone proves nothing here: a record pairs it with
 * the process start time, and open_recorded compares both before a process counts as running or
 * gets a signal. The supervisor holds the service's lock for its whole life, so a lock that cannot
 * be taken means the service is still in use. Deletion is finished lazily: is_installed calls
 * settle_deletion, which removes a marked service once neither lock holder nor program is left.
 */
#include "platform/service_manager.hpp"
#include "platform/service_table.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#include "base/json.hpp"
#include "platform/known_folders.hpp"
#include "base/files.hpp"
#include "platform/service_table_impl.hpp"

namespace platform::services {
namespace {

using nlohmann::json;

// Guards g_root, which table_root and set_root may touch from different threads.
std::mutex g_mu;
std::optional<fs::path> g_root;

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

// The path is built from the name as given; valid_service_name is what keeps slashes and dots out
// of it.
fs::path definition_file(std::string_view name) { return table_root() / (std::string(name) + ".json"); }
fs::path run_file(std::string_view name) { return table_root() / (std::string(name) + ".pid"); }
fs::path table_file(std::string_view name, std::string_view ext) {
  return table_root() / (std::string(name) + std::string(ext));
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<uint64_t> start_time(pid_t pid) {
  auto text = base::read_file("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name in parentheses may itself hold spaces and ')', so fields are counted from the
  // last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // After ')' come field 3 (state) onwards; the start time is the 20th of them.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    if (++field == 22) {
      uint64_t v = 0;
      auto r = std::from_chars(rest.data() + pos, rest.data() + end, v);
      if (r.ec != std::errc()) return std::nullopt;
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

// Reads the line write_record wrote, such as "4711 98234". Each number must fill its part to the
// end, so "47x 98234" or a third word gives nullopt rather than a half-read record.
std::optional<RunRecord> read_record(const fs::path& file) {
  auto text = base::read_file(file, 256);
  if (!text) return std::nullopt;
  std::string_view s = base::trim(*text);
  size_t sp = s.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  RunRecord r;
  long long pid = 0;
  auto a = std::from_chars(s.data(), s.data() + sp, pid);
  auto b = std::from_chars(s.data() + sp + 1, s.data() + s.size(), r.started);
  if (a.ec != std::errc() || b.ec != std::errc() || a.ptr != s.data() + sp || b.ptr != s.data() + s.size())
    return std::nullopt;
  // Rejects 0, negative numbers and 1 (init), so a damaged record never leads to a signal for
  // them, and makes the cast to pid_t below lossless.
  if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  r.pid = pid_t(pid);
  return r;
}

std::optional<RunRecord> read_run_record(std::string_view name) { return read_record(run_file(name)); }

// A handle on the recorded process, checked after opening so the handle cannot
// belong to a later process that got the same pid.
int open_recorded(const RunRecord& r) {
  int fd = int(::syscall(SYS_pidfd_open, r.pid, 0));
  if (fd < 0) return -1;
  auto st = start_time(r.pid);
  if (!st || *st != r.started) {
    ::close(fd);
    return -1;
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

// A pidfd turns readable when its process ends, even before it is reaped. A limit of 0 only asks
// whether it has ended already.
bool wait_exit(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, int(limit.count()));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

namespace {

// ESRCH counts as success: the process has already ended, which is what the callers want of the
// signal. Going through the pidfd keeps the signal from reaching a later process with the same
// pid.
Status send(int pidfd, int sig) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 || errno == ESRCH) return base::ok();
  return base::fail("cannot signal the service process: " + errno_text(errno));
}

}  // namespace

Status write_definition(std::string_view name, const ServiceDefinition& def) {
  json j = {{"program", def.program.string()},
            {"args", def.args},
            {"display_name", def.display_name},
            {"description", def.description},
            {"start_type", def.start_type},
            {"failure_actions",
             {{"reset_period_s", def.failure_actions.reset_period_s},
              {"restart_delays_ms", def.failure_actions.restart_delays_ms},
              {"on_non_crash_failures", def.failure_actions.on_non_crash_failures}}},
            {"env", def.env},
            {"account", def.account}};
  base::WriteOptions opt;
  opt.create_parents = true;
  // Bytes that are not valid UTF-8 are written as replacement characters; with the default handler
  // dump() would throw out of this function.
  return base::write_file_atomic(definition_file(name), j.dump(2, ' ', false, json::error_handler_t::replace), opt);
}

// Only "program" is required; other missing keys take defaults, so older tables stay readable. A
// key of the wrong type throws and comes back as a "damaged" error, as broken JSON does.
Result<ServiceDefinition> read_definition(std::string_view name) {
  auto text = base::read_file(definition_file(name), 1 << 20);
  if (!text) return base::fail(text.error());
  try {
    json j = json::parse(*text);
    ServiceDefinition d;
    d.program = j.at("program").get<std::string>();
    d.args = j.value("args", std::vector<std::string>{});
    d.display_name = j.value("display_name", std::string());
    d.description = j.value("description", std::string());
    d.start_type = j.value("start_type", kStartDemand);
    if (auto fa = j.find("failure_actions"); fa != j.end() && fa->is_object()) {
      d.failure_actions.reset_period_s = fa->value("reset_period_s", 0u);
      d.failure_actions.restart_delays_ms = fa->value("restart_delays_ms", std::vector<uint32_t>{});
      d.failure_actions.on_non_crash_failures = fa->value("on_non_crash_failures", false);
    }
    d.env = j.value("env", std::vector<std::string>{});
    // Tables written before accounts existed run their services as root.
    d.account = j.value("account", std::string());
    if (d.program.empty()) return base::fail("the service definition names no program");
    return d;
  } catch (const std::exception& e) {
    return base::fail(std::string("damaged service definition: ") + e.what());
  }
}

namespace {

Status check_name(std::string_view name) {
  if (!valid_service_name(name)) return base::fail("invalid service name");
  return base::ok();
}

// fs::remove reports no error for a file that is not there, so removing twice succeeds and an
// interrupted deletion can be repeated.
Status remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return base::fail("cannot remove " + p.string() + ": " + ec.message());
  return base::ok();
}

}  // namespace

// A folder given to set_root wins, then the environment variable unless it is blank, then the
// default.
fs::path table_root() {
  std::lock_guard lk(g_mu);
  if (g_root) return *g_root;
  if (auto env = base::env("VN_SERVICE_ROOT"); env && !base::trim(*env).empty()) return fs::path(*env);
  return default_table_root();
}

fs::path default_table_root() { return known_folders::machine_program_data() / "services"; }

void set_root(std::optional<fs::path> folder) {
  std::lock_guard lk(g_mu);
  g_root = std::move(folder);
}

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Does not look whether the service exists already; a caller that cares asks is_installed first.
Status create_service(std::string_view name, const ServiceDefinition& def) {
  if (auto st = check_name(name); !st) return st;
  return write_definition(name, def);
}

// Asking can change the table: a marked service that has stopped is deleted here and then reads as
// not installed.
bool is_installed(std::string_view name) {
  if (!valid_service_name(name)) return false;
  (void)settle_deletion(name);
  std::error_code ec;
  return fs::is_regular_file(definition_file(name), ec);
}

// Without `create`, a missing lock file gives None, so a mere check does not bring back the file
// of a deleted service. The deadline is looked at only after a failed try, so a wait of 0 still
// tries once.
ServiceLock ServiceLock::take(std::string_view name, std::chrono::milliseconds wait, bool create) {
  const fs::path p = table_file(name, ".lock");
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::open(p.c_str(), (create ? O_RDWR | O_CREAT : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without the right to open it nobody here can tell: taken as held by another.
    if (fd < 0) return ServiceLock(-1, errno == ENOENT ? State::None : State::Busy);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder may delete the lock file while others have it open. A lock on that nameless
      // file would exclude nobody who creates a new one, so it counts only if the path still leads
      // to the same inode and device.
      struct stat held{}, named{};
      if (::fstat(fd, &held) == 0 && ::stat(p.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev)
        return ServiceLock(fd, State::Held);
      ::close(fd);
      continue;  // removed meanwhile: the name leads to another file now, or to none
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= end) return ServiceLock(-1, State::Busy);
    ::usleep(20'000);
  }
}

// Closing the descriptor releases the flock.
ServiceLock::~ServiceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool marked_for_deletion(std::string_view name) {
  std::error_code ec;
  return fs::exists(table_file(name, ".delete"), ec);
}

// Leaves out ".host": the supervisor removes that record itself, after this call, as its last act
// on the table. Errors are ignored, so a caller that needs certainty looks at the files
// afterwards, as settle_deletion does.
void remove_service_files(std::string_view name) {
  std::error_code ec;
  for (const char* ext : {".status", ".pid", ".out", ".sock", ".delete", ".json", ".lock"})
    fs::remove(table_file(name, ext), ec);
}

// True while a marked service is still there; false when it was not marked or has now been
// deleted. A missing lock file (None) is no obstacle, since a supervisor creates it before
// anything else.
bool settle_deletion(std::string_view name) {
  if (!marked_for_deletion(name)) return false;
  auto lock = ServiceLock::take(name, std::chrono::milliseconds(0), false);
  if (lock.state() == ServiceLock::State::Busy) return true;
  // A program that outlived its supervisor has not stopped yet.
  if (running_pid(name)) return true;
  std::error_code ec;
  fs::remove(table_file(name, ".host"), ec);
  remove_service_files(name);
  // The removals above may have failed, for example for lack of rights, so the answer comes from
  // what is left.
  return marked_for_deletion(name) || fs::exists(definition_file(name), ec);
}

// Serves both the program's ".pid" and the supervisor's ".host". The start time is read now, so
// the process must still exist.
Status write_record(const fs::path& file, pid_t pid) {
  auto started = start_time(pid);
  if (!started) return base::fail("no such process");
  return base::write_file_atomic(file, std::to_string(pid) + " " + std::to_string(*started) + "\n");
}

Status note_running(std::string_view name, pid_t pid) {
  if (auto st = check_name(name); !st) return st;
  return write_record(run_file(name), pid);
}

// A missing or damaged record, an ended process and a pid taken over by another process all give
// nullopt.
std::optional<pid_t> running_pid(std::string_view name) {
  if (!valid_service_name(name)) return std::nullopt;
  auto rec = read_run_record(name);
  if (!rec) return std::nullopt;
  int fd = open_recorded(*rec);
  if (fd < 0) return std::nullopt;
  // A process that has ended but not yet been reaped no longer runs.
  bool ended = wait_exit(fd, std::chrono::milliseconds(0));
  ::close(fd);
  if (ended) return std::nullopt;
  return rec->pid;
}

// The supervisor is asked first, because it would take a plain kill for a crash and might restart
// the program. Only when that gives false is the recorded process signalled directly: SIGTERM, up
// to `grace`, then SIGKILL and up to 5 s more. With a grace of 3 s that is about 8 s at worst.
Result<StopOutcome> stop_service(std::string_view name, std::chrono::milliseconds grace) {
  if (auto st = check_name(name); !st) return base::fail(st.error());
  if (!is_installed(name)) return StopOutcome::NotInstalled;
  if (stop_through_supervisor(name, grace)) {
    if (auto st = remove_file(run_file(name)); !st) return base::fail(st.error());
    return StopOutcome::Stopped;
  }
  auto rec = read_run_record(name);
  int fd = rec ? open_recorded(*rec) : -1;
  // The record is stale or its process has ended, so only the file is cleared away.
  if (fd < 0 || wait_exit(fd, std::chrono::milliseconds(0))) {
    if (fd >= 0) ::close(fd);
    if (auto st = remove_file(run_file(name)); !st) return base::fail(st.error());
    return StopOutcome::NotRunning;
  }
  Status st = send(fd, SIGTERM);
  if (st && !wait_exit(fd, grace)) {
    st = send(fd, SIGKILL);
    if (st && !wait_exit(fd, std::chrono::seconds(5))) st = base::fail("the service process does not end");
  }
  ::close(fd);
  // A failed stop leaves the record in place, so running_pid still finds the process.
  if (!st) return base::fail(st.error());
  if (auto rm = remove_file(run_file(name)); !rm) return base::fail(rm.error());
  return StopOutcome::Stopped;
}

// Picks the wait before the next restart, or nullopt for none. With delays {1000, 5000} and a
// reset period of 60 s, the first failure waits 1000 ms, the second and later ones 5000 ms; a
// failure more than 60 s after the previous one waits 1000 ms again. A period of 0 never resets
// the count.
std::optional<std::chrono::milliseconds> restart_delay(const FailureActions& fa, bool reported_stop, uint32_t win32_exit,
                                                        FailureCount& count, std::chrono::steady_clock::time_point now) {
  // Ending without a reported stop is always a failure; a reported stop is one only with
  // on_non_crash_failures set and a non-zero exit code.
  const bool failed = !reported_stop || (fa.on_non_crash_failures && win32_exit != 0);
  if (!failed || fa.restart_delays_ms.empty()) return std::nullopt;
  if (count.failures > 0 && fa.reset_period_s > 0 && now - count.last > std::chrono::seconds(fa.reset_period_s))
    count.failures = 0;
  ++count.failures;
  count.last = now;
  const auto& d = fa.restart_delays_ms;
  // The count is at least 1 and the list is not empty here, so neither subtraction can wrap below
  // zero.
  return std::chrono::milliseconds(d[std::min<size_t>(count.failures - 1, d.size() - 1)]);
}

// Looks up everything the account switch needs before the supervisor forks, since the child may
// then make only async-signal-safe calls.
std::optional<Account> find_account(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string n(name);
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  Account a;
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.home = pw.pw_dir ? pw.pw_dir : "/";
  int count = 32;
  for (int tries = 0; tries < 4; ++tries) {
    a.groups.assign(size_t(count), 0);
    // getgrouplist takes the capacity in `want` and returns the number of groups in it. A negative
    // result means too little room: the next try uses that number or twice the old size, whichever
    // is larger, so 32 grows to at least 64.
    int want = count;
    if (::getgrouplist(n.c_str(), a.gid, a.groups.data(), &want) >= 0) {
      a.groups.resize(size_t(want));
      return a;
    }
    count = std::max(want, count * 2);
  }
  return std::nullopt;
}

SysError logon_failure(std::string_view account) {
  return SysError{kErrLogonFailed, "The service did not start due to a logon failure: no user \"" + std::string(account) +
                                       "\" on this machine. (os error 1069)"};
}

// False means there was nothing to delete, which includes a marked service that is_installed has
// just cleared away.
Result<bool> delete_service(std::string_view name) {
  if (auto st = check_name(name); !st) return base::fail(st.error());
  if (!is_installed(name)) return false;
  // Held until return, so a supervisor starting meanwhile cannot take it while the files go.
  auto lock = ServiceLock::take(name, std::chrono::milliseconds(0), false);
  // Each check catches a case the others can miss: a program that outlived its supervisor, a
  // supervisor waiting to restart its program, and one that holds the lock but has not written its
  // record yet.
  if (running_pid(name) || live_supervisor(name) || lock.state() == ServiceLock::State::Busy)
    return base::fail("the service is still running");
  // No supervisor holds the lock or writes the output now.
  for (const char* ext : {".pid", ".status", ".host", ".sock", ".out", ".delete"})
    if (auto st = remove_file(table_file(name, ext)); !st) return base::fail(st.error());
  // The definition goes after the side files: if one of those cannot be removed, the service still
  // counts as installed and the deletion can be tried again.
  if (auto st = remove_file(definition_file(name)); !st) return base::fail(st.error());
  if (auto st = remove_file(table_file(name, ".lock")); !st) return base::fail(st.error());
  return true;
}

void remove_empty_table() {
  const fs::path root = table_root();
  std::error_code ec;
  // fs::remove deletes a folder only when it is empty, so a table with any file left stays.
  if (!fs::remove(root, ec) || ec) return;  // not empty, or not there
  // The default table's parent is the stand-ins' own folder; it goes when nothing else is in it.
  if (root == default_table_root()) fs::remove(root.parent_path(), ec);
}

}  // namespace platform::services
