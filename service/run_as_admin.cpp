/*
 * Runs a program with root rights through pkexec and carries the caller's settings across. The
 * asking side puts the variables that are set into "--caller-env" arguments, starts pkexec and
 * waits for it to end, optionally catching the output in scratch files. The elevated side takes
 * those arguments out again with adopt_caller_env and can give up root for the asking user with
 * become_invoking_user. Both sides use the same table of names, so a variable added there is both
 * sent and accepted.
 */
#include "service/run_as_admin.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "app/password_handoff.hpp"
#include "platform/child_process.hpp"

namespace service {
namespace {

// What the elevated copy needs to find this user's files and talk to the same relay.
constexpr const char* kCallerEnv[] = {
    "HOME",         "USER",           "LOGNAME",          "LANG",        "LC_ALL",
    "VN_CONFIG",    "APPDATA",        "LOCALAPPDATA",     "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_RUNTIME_DIR", "ProgramData", "ProgramFiles",     "ProgramW6432", "VN_REGISTRY_ROOT",
    "DISPLAY",      "VN_RELAY",       "VN_ALLOW_INSECURE_RELAY", "VN_SERVICE_ROOT"};

bool known_name(std::string_view name) {
  for (const char* n : kCallerEnv)
    if (name == n) return true;
  return false;
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the two system folders. Empty parts of PATH, which a
  // shell would read as the current folder, are skipped in the loop.
  std::string_view rest = path && *path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string full = std::string(dir) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> caller_env_args() {
  std::vector<std::string> out;
  for (const char* n : kCallerEnv) {
    const char* v = std::getenv(n);
    if (!v) continue;
    out.push_back("--caller-env");
    out.push_back(std::string(n) + "=" + v);
  }
  return out;
}

// Checks the pairs first and sets them afterwards, so an error leaves both the environment and
// args unchanged. Reading stops at the first argument that is not "--caller-env": from {ondara,
// --caller-env, HOME=/home/a, x}, at ends at 3 and {ondara, x} remains. The split is at the first
// "=", so a value may contain more of them or be empty.
Status adopt_caller_env(std::vector<std::string>& args) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 1;
  while (at < args.size() && args[at] == "--caller-env") {
    if (at + 1 >= args.size()) return base::fail("--caller-env: NAME=VALUE missing");
    const std::string& item = args[at + 1];
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return base::fail("--caller-env: not NAME=VALUE: " + item);
    std::string name = item.substr(0, eq);
    if (!known_name(name)) return base::fail("--caller-env: not taken over: " + name);
    pairs.emplace_back(std::move(name), item.substr(eq + 1));
    at += 2;
  }
  for (const auto& [n, v] : pairs) ::setenv(n.c_str(), v.c_str(), 1);
  args.erase(args.begin() + 1, args.begin() + long(at));
  return base::ok();
}

Status become_invoking_user() {
  if (!std::getenv("PKEXEC_UID") || ::geteuid() != 0) return base::ok();
  uid_t uid = main::invoking_uid();
  if (uid == 0) return base::ok();
  struct passwd pw{}, *found = nullptr;
  std::array<char, 4096> buf{};
  // Stays in use when the user has no passwd entry: the group number then equals the user number,
  // and the supplementary groups are cleared instead of loaded.
  gid_t gid = gid_t(uid);
  std::string name;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    gid = found->pw_gid;
    name = found->pw_name;
  }
  // The order matters: groups and gid can be changed only while the process is still root, so
  // setuid comes last. Called as root, setuid replaces the real, effective and saved ids, which
  // leaves no way back. After an error the groups or the gid may already have changed.
  bool groups_ok = name.empty() ? ::setgroups(0, nullptr) == 0 : ::initgroups(name.c_str(), gid) == 0;
  if (!groups_ok || ::setgid(gid) != 0 || ::setuid(uid) != 0)
    return base::fail("cannot act as user " + std::to_string(uid) + ": " + std::strerror(errno));
  return base::ok();
}

namespace {

// A file for one stream of the elevated copy, already unlinked: only the two descriptors hold it.
int scratch_file() {
  std::string dir = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string path = dir + "/ondara-elevated-XXXXXX";
  // mkstemp replaces the X characters inside path itself, so unlink then gets the real name.
  int fd = ::mkstemp(path.data());
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

std::string read_back(int fd) {
  constexpr size_t kCap = 64 * 1024;
  std::string out;
  // Writing has left the offset behind the output, so reading must first go back to the start. A
  // bad descriptor gives an empty text, and a read error ends the loop with what has been read so
  // far.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[4096];
  while (out.size() < kCap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kCap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

Status run_elevated(const std::string& program, const std::vector<std::string>& args, const platform::QuietStart& how) {
  auto pkexec = on_path("pkexec");
  if (!pkexec) return base::fail(kElevationRefused);
  // The pairs must come directly after the program, because adopt_caller_env looks for them from
  // argv[1] on and stops at the first other argument.
  std::vector<std::string> argv{program};
  auto carried = caller_env_args();
  argv.insert(argv.end(), carried.begin(), carried.end());
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = platform::start_quiet(*pkexec, argv, how);
  if (!pid) return base::fail(kElevationRefused);
  int st = 0;
  while (::waitpid(*pid, &st, 0) < 0) {
    if (errno != EINTR) return base::fail(std::string("waiting for the elevated program: ") + std::strerror(errno));
  }
  if (WIFSIGNALED(st)) return base::fail("the elevated program ended by signal " + std::to_string(WTERMSIG(st)));
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  // An elevated program that itself exits with 126 or 127 is reported as a refusal too, since the
  // codes look the same from here.
  if (code == 126 || code == 127) return base::fail(kElevationRefused);
  if (code != 0) return base::fail("the elevated program ended with exit code " + std::to_string(code));
  return base::ok();
}

}  // namespace

Status run_program_as_admin(const std::string& program, const std::vector<std::string>& args) {
  // The elevated copy reports on the caller's console, as the asking copy does.
  platform::QuietStart how;
  how.stdout_fd = STDOUT_FILENO;
  how.stderr_fd = STDERR_FILENO;
  return run_elevated(program, args, how);
}

Status run_as_admin(const std::vector<std::string>& args) {
  auto self = platform::own_executable();
  if (!self) return base::fail("own program file not found: " + self.error().text());
  return run_program_as_admin(*self, args);
}

// Uses files instead of pipes because run_elevated returns only after the program has ended: a
// full pipe that nobody reads would block the program, and this wait with it. When the run fails,
// the error is returned and the captured text is dropped.
Result<ElevatedOutput> run_program_as_admin_output(const std::string& program, const std::vector<std::string>& args) {
  int out = scratch_file(), err = scratch_file();
  if (out < 0 || err < 0) {
    platform::close_fd(out);
    platform::close_fd(err);
    return base::fail(std::string("no file for the elevated program's output: ") + std::strerror(errno));
  }
  platform::QuietStart how;
  how.stdout_fd = out;
  how.stderr_fd = err;
  auto ran = run_elevated(program, args, how);
  ElevatedOutput got{read_back(out), read_back(err)};
  platform::close_fd(out);
  platform::close_fd(err);
  if (!ran) return std::unexpected(ran.error());
  return got;
}

Result<ElevatedOutput> run_as_admin_output(const std::vector<std::string>& args) {
  auto self = platform::own_executable();
  if (!self) return base::fail("own program file not found: " + self.error().text());
  return run_program_as_admin_output(*self, args);
}

}  // namespace service
