// Commands of the command host: /bin/sh -c in a process group of its own, output
// to two private temp files, the whole group killed at the time limit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "assist/aihost_shell.hpp"
#include "base/text_format.hpp"
#include "base/utf8.hpp"
#include "security/random.hpp"
#include "platform/known_folders.hpp"

extern char** environ;

namespace aihost {

namespace {

namespace fs = std::filesystem;

std::string temp_folder() { return known_folders::temp().string(); }

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

// Never follows a planted link and never reuses a file someone else made.
int create_private(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

}  // namespace

// The command is passed as one argument, so it needs no quoting here; sh does all the parsing.
std::vector<std::string> shell_argv(const std::string& command) { return {"/bin/sh", "-c", command}; }

// Goes through the same runner as any command. Most lookups hide their error output, so a missing
// tool leaves a gap in its line. Memory and disk figures arrive in KiB, hence the division by
// 1048576: 16777216 becomes 16.0 GB.
std::string_view system_info_query() {
  return R"sh(echo "Computer: $(uname -n)  Domain/Workgroup: $(hostname -d 2>/dev/null)"
. /etc/os-release 2>/dev/null; echo "System: ${PRETTY_NAME:-$(uname -s)} $(uname -r) (Build $(uname -v))"
echo "Running as: $(id -un)  Logged-on user: $(who 2>/dev/null | awk 'NR==1{print $1}')"
echo "Last boot: $(date -d @$(awk '/^btime/{print $2}' /proc/stat) '+%Y-%m-%d %H:%M:%S' 2>/dev/null)"
awk '/^MemTotal:/{t=$2} /^MemAvailable:/{f=$2} END{printf "Memory: %.1f GB total, %.1f GB free\n", t/1048576, f/1048576}' /proc/meminfo
df -P -k -l -x tmpfs -x devtmpfs -x overlay -x squashfs 2>/dev/null | awk 'NR>1{printf "Disk %s %.1f GB, free %.1f GB\n", $6, $2/1048576, $4/1048576}')sh";
}

// Returns the first 65536 bytes at most, decoded. A file that cannot be opened gives an empty
// text, and a read error keeps what came before it.
std::string read_output(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes(kOutputReadBytes, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return decode_text(bytes);
}

// Only a command that could not be started gives an error; a nonzero exit code or a timeout is
// still an ok answer. `shell` merely names the shell in the start error, since /bin/sh runs the
// command either way. Unlike pipes, output files cannot fill up and block the command, and a
// background child holding them open does not delay the answer.
Answer run_shell(const std::string& command, const std::string& shell, int limit_s) {
  if (blank(command)) return error_reply("no command");
  std::string hex;
  for (uint8_t b : crypto::random_bytes(4)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Each byte gives two digits, high half first: 0xA7 becomes "a7", so four bytes make eight
    // digits.
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  std::string base = base::fmt("{}/od-ai-{}-{}", temp_folder(), ::getpid(), hex);
  std::string out_path = base + ".out", err_path = base + ".err";
  int out_fd = create_private(out_path);
  int err_fd = out_fd < 0 ? -1 : create_private(err_path);
  auto remove_files = [&] {
    std::error_code ec;
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
  };
  if (out_fd < 0 || err_fd < 0) {
    // Only the .out file was created by this call. A .err file that is already there belongs to
    // someone else, so remove_files must not be used here.
    if (out_fd >= 0) {
      ::close(out_fd);
      std::error_code ec;
      fs::remove(out_path, ec);
    }
    return error_reply("cannot create temp files");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // A command that reads input sees its end at once instead of waiting until the time limit.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag, so the command keeps them while the
  // original descriptors close.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (const char* home = std::getenv("USERPROFILE")) {
    std::error_code ec;
    // Checked beforehand because a failing change of folder would make the whole spawn fail.
    // Without it the command starts in this process's folder.
    if (fs::is_directory(home, ec)) posix_spawn_file_actions_addchdir_np(&fa, home);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) below
  // reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals are inherited across the spawn. The empty mask and the default
  // SIGPIPE make pipelines end normally, such as a writer whose reader has quit.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  // Without its flag, each attribute set above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv_text = shell_argv(command);
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must stay alive and unchanged until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_fd);
  ::close(err_fd);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    remove_files();
    return error_reply(base::fmt("could not start {}: {}", shell, std::strerror(rc)));
  }

  int32_t exit_code = -1;
  bool timed_out = false;
  auto code_of = [](int status) -> int32_t {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // The shells' own convention: a command ended by SIGKILL, signal 9, reports 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  };
  // Looks every 100 ms whether the child has ended; waitpid returns 0 while it runs. If waiting
  // itself fails, the exit code stays -1.
  while (true) {
    int status = 0;
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    if (w == pid) {
      exit_code = code_of(status);
      break;
    }
    // The child has not been reaped at this point, so pid still belongs to it. The blocking wait
    // after the kill collects it and leaves no zombie.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limit_s)) {
      // The whole group, so children the command started end with it.
      ::kill(-pid, SIGKILL);
      int st = 0;
      pid_t r;
      do r = ::waitpid(pid, &st, 0);
      while (r < 0 && errno == EINTR);
      exit_code = r == pid ? code_of(st) : -1;
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Output written before the time limit is still read and returned.
  std::string out = read_output(out_path), err = read_output(err_path);
  remove_files();
  std::string text = out;
  if (!blank(err)) text += "\n[stderr]\n" + err;
  if (timed_out) text += base::fmt("\n[stopped after {} s time limit]", limit_s);
  if (!blank(text)) text += base::fmt("\n(exit code {})", exit_code);
  else text = base::fmt("(no output, exit code {})", exit_code);
  Answer a = ok_reply(text);
  // Kept apart from the text as well, so the code survives when the cap cuts off the last line.
  a.exit_code = exit_code;
  return a;
}

}  // namespace aihost
