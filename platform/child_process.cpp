/*
 * Starts child processes through posix_spawn, collects their end, and keeps chosen environment
 * variables away from them. Both starters build their arguments with argv_of and close every
 * descriptor from 3 up in the child; one makes pipes of its own, the other wires what the caller
 * gives. A started pid belongs to the caller, who reaps it by blocking, polling or killing. Once
 * reaped, the number must not be used again, as the system may hand it to another process.
 * Withheld variables live in one map guarded by a mutex.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <cstring>
#include <mutex>

extern char** environ;

namespace platform {
namespace {

// The argument vector of `program` with `args`, its texts kept in `storage`.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  // The returned pointers lead into `storage`, so it is filled completely before the first data()
  // is taken, and must stay alive and unchanged until the spawn call is over. Program "a" with
  // {"-v"} gives "a", "-v", nullptr.
  storage = {program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

Result<std::string> own_executable() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(Error("the program's own path cannot be read"));
  return std::string(buf, size_t(n));
}

Result<ChildProcess> spawn_piped(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>* env) {
  // A broken pipe to a gone child must not end this process.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2];
  // O_CLOEXEC keeps these ends out of children that other threads start meanwhile.
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(Error(std::string("pipe: ") + std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(Error(std::string("pipe: ") + std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added, so this must follow the dup2 calls: before them
  // it would close the very ends they copy.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> argv_s;
  std::vector<char*> argv = argv_of(program, args, argv_s);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (env) {
    env_s = *env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), env ? envp.data() : environ);
  // The child's ends are closed here on success and failure alike. If out[1] stayed open in this
  // process, reading out[0] would not reach end of file when the child ends.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(Error(program + ": " + std::strerror(rc)));
  }
  return ChildProcess{pid, in[1], out[0]};
}

Result<pid_t> start_quiet(const std::string& program, const std::vector<std::string>& args,
                          const QuietStart& how) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptors go to 0..2 from copies above them, so a given end that already sits
  // on 0..2 is not overwritten before it was moved.
  auto wire = [&](int target, int given, int null_flags) {
    if (given >= 0) posix_spawn_file_actions_adddup2(&fa, given, target);
    else posix_spawn_file_actions_addopen(&fa, target, "/dev/null", null_flags, 0);
  };
  int in = how.stdin_fd, out = how.stdout_fd, err = how.stderr_fd;
  std::vector<int> copies;
  // Moves a descriptor in 0..2 to a copy at 3 or above. With stdout_fd 2 and stderr_fd 1, wiring
  // directly would put 2 onto 1 and then copy that same stream back to 2; from copies such as 5
  // and 6 the two are swapped properly.
  auto lift = [&](int& fd) {
    if (fd < 0 || fd > 2) return;
    int c = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (c >= 0) copies.push_back(c);
    fd = c;
  };
  lift(in);
  lift(out);
  lift(err);
  wire(0, in, O_RDONLY);
  wire(1, out, O_WRONLY);
  wire(2, err, O_WRONLY);
  // Nothing else of ours: descriptors opened without O_CLOEXEC (by us or a library)
  // would keep our pipes open in the child and in everything it starts.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without the flag the child stays in the caller's session and process group, where a Ctrl+C at
  // the terminal reaches it too.
  if (how.own_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> argv_s;
  std::vector<char*> argv = argv_of(program, args, argv_s);
  std::vector<std::string> env_s;
  std::vector<char*> envp;
  if (how.env) {
    env_s = *how.env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** child_env = how.env ? envp.data() : environ;
  pid_t pid = -1;
  // The search uses this process's PATH, not one given in how.env.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), child_env)
                  : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // Only the copies made here are closed; the caller's own descriptors stay open and remain the
  // caller's to close.
  for (int c : copies) ::close(c);
  if (rc != 0) return std::unexpected(Error(std::strerror(rc)).with_context(program));
  return pid;
}

Result<pid_t> spawn_quiet(const std::string& program, const std::vector<std::string>& args) {
  return start_quiet(program, args);
}

Result<int> run_system_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("no program");
  const std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  QuietStart how;
  how.env = &env;
  auto started = start_quiet(argv[0], {argv.begin() + 1, argv.end()}, how);
  if (!started) return base::fail(started.error().text());
  int status = 0;
  while (::waitpid(*started, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3, death by SIGKILL (9) gives 137. A tool that itself exits with 137 looks
  // the same.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Three outcomes: an error when waiting failed, an empty optional after a signal, else the exit
// code.
Result<std::optional<int>> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno != EINTR) return std::unexpected(Error(std::string("waitpid: ") + std::strerror(errno)));
  }
  if (WIFEXITED(status)) return std::optional<int>(WEXITSTATUS(status));
  return std::optional<int>();
}

namespace {
std::mutex withheld_mu;
// Built on first use, so it is ready even for a call during static initialisation. std::less<>
// allows lookups by string_view without making a string.
std::map<std::string, std::string, std::less<>>& withheld() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}
}  // namespace

// The value is copied before the variable is removed, because getenv points into the environment
// itself. A repeated call finds nothing set and leaves the kept value alone.
void withhold_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return;
  {
    std::lock_guard lk(withheld_mu);
    withheld()[name] = v;
  }
  ::unsetenv(name);
}

std::optional<std::string> kept_env(const char* name) {
  {
    std::lock_guard lk(withheld_mu);
    if (auto it = withheld().find(std::string_view(name)); it != withheld().end()) return it->second;
  }
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

// waitpid with WNOHANG returns 0 only while the child still runs. A true answer uses up the exit
// status, so wait_child cannot fetch it afterwards.
bool child_ended(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r != 0;  // ended (reaped) or not ours any more
}

// Needs the pid of a started, unreaped child: -1, the default in ChildProcess, would address every
// process this one may signal.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool write_all(int fd, std::string_view text) {
  if (fd < 0) return false;
  // A pipe may take only part of the text: if 4 of 10 bytes go out, the next round offers the
  // remaining 6.
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The caller's variable becomes -1, so closing twice cannot hit a descriptor number reused in
  // between.
  fd = -1;
}

}  // namespace platform
