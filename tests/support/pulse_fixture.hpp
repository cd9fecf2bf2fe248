// The private PulseAudio daemon of the test environment: pactl calls, null sinks
// that go away with the test, and a check that the daemon is there at all.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program with an argument vector (no shell), collects its standard output.
inline RunResult run_capture(const std::vector<std::string>& argv) {
  RunResult r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline RunResult pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  return run_capture(args);
}

// Empty when the daemon answers, else the reason.
inline std::optional<std::string> pulse_missing() {
  if (!std::getenv("PULSE_SERVER")) return "PULSE_SERVER is not set (run the tests through scripts/test.sh)";
  if (pactl({"info"}).status != 0) return "the private PulseAudio daemon does not answer";
  return std::nullopt;
}

// A loaded module, unloaded at the end.
struct PulseModule {
  std::optional<uint32_t> index;
  PulseModule() = default;
  PulseModule(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"load-module", name});
    auto r = pactl(args);
    if (r.status == 0) index = uint32_t(std::strtoul(r.out.c_str(), nullptr, 10));
  }
  PulseModule(PulseModule&& o) noexcept : index(o.index) { o.index.reset(); }
  PulseModule& operator=(PulseModule&& o) noexcept {
    if (this != &o) {
      unload();
      index = o.index;
      o.index.reset();
    }
    return *this;
  }
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;
  ~PulseModule() {
    if (index) pactl({"unload-module", std::to_string(*index)});
  }
  void unload() {
    if (index) pactl({"unload-module", std::to_string(*index)});
    index.reset();
  }
};

// A null sink with a description of our choosing (its monitor is an input device).
inline PulseModule null_sink(const std::string& name, const std::string& description,
                             std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"sink_name=" + name, "sink_properties='device.description=\"" + description + "\"'"};
  args.insert(args.end(), extra.begin(), extra.end());
  return PulseModule("module-null-sink", args);
}

// A sound server that takes connections (the kernel queues them) and never answers;
// PULSE_SERVER points at it while the object lives.
struct HungPulseServer {
  std::filesystem::path socket_path;
  int fd = -1;
  std::string saved;
  bool had = false;
  std::string why;  // empty when it listens
  explicit HungPulseServer(const std::filesystem::path& dir) : socket_path(dir / "hung-pulse.sock") {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (socket_path.string().size() >= sizeof a.sun_path) {
      why = "socket path too long";
      return;
    }
    std::strcpy(a.sun_path, socket_path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      why = std::string("hung server socket: ") + std::strerror(errno);
      return;
    }
    if (const char* v = std::getenv("PULSE_SERVER")) had = true, saved = v;
    setenv("PULSE_SERVER", ("unix:" + socket_path.string()).c_str(), 1);
  }
  ~HungPulseServer() {
    if (why.empty()) {
      if (had) setenv("PULSE_SERVER", saved.c_str(), 1);
      else unsetenv("PULSE_SERVER");
    }
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
  }
  HungPulseServer(const HungPulseServer&) = delete;
  HungPulseServer& operator=(const HungPulseServer&) = delete;
};

}  // namespace testsupport
