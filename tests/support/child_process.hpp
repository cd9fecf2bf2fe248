// Child processes of a test end with the test: each child leads a process group of its
// own (so teardown ends it with whatever it started), and the kernel kills it when the
// test process dies, even by SIGKILL or a crash.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/env.hpp"
#include "tests/support/slurp.hpp"

namespace testsupport {

// In the child right after fork(), before exec. `parent` is getpid() of the test taken
// before the fork. The death signal follows the forking thread, so fork from a thread
// that lives as long as the child should (the test's own thread does).
inline void die_with_parent(pid_t parent) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the test was gone before the signal was armed
}

// fork() whose child dies with the test.
inline pid_t fork_child() {
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) die_with_parent(parent);
  // Set from this side too, so that kill(-pid) reaches the group at once.
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Ends the child and its group and reaps it. With `grace`, SIGTERM first and SIGKILL
// when the child has not ended within it.
inline void end_child(pid_t& pid, std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
  if (pid <= 0) return;
  if (grace.count() > 0) {
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (auto end = std::chrono::steady_clock::now() + grace; std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        kill(-pid, SIGKILL);  // what it started
        pid = -1;
        return;
      }
      usleep(10'000);
    }
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Starts argv[0] with `env` as its environment (plus a machine folder of its own, see
// with_machine_data), standard output and error into the files `out` and `err` (the same
// file is fine); the child dies with the test.
inline pid_t exec_child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out,
                        const std::string& err) {
  env = with_machine_data(std::move(env));
  const pid_t pid = fork_child();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<char*> a, v;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) v.push_back(s.data());
    v.push_back(nullptr);
    execve(a[0], a.data(), v.data());
    _exit(127);
  }
  return pid;
}

// One line from `fd` (without the newline); false when none came within `limit`
// or the pipe closed first.
inline bool read_line(int fd, std::string& line, std::chrono::milliseconds limit) {
  line.clear();
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

// State and parent of process `pid` from /proc; false when it is gone.
inline bool process_state(pid_t pid, char& state, pid_t& parent) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  std::istringstream rest(stat.substr(close + 2));
  return bool(rest >> state >> parent);
}

// Every process of the machine with its parent, zombies left out (they write nothing).
inline std::vector<std::pair<pid_t, pid_t>> live_processes() {
  std::vector<std::pair<pid_t, pid_t>> all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    char state = 0;
    pid_t parent = 0;
    if (process_state(pid, state, parent) && state != 'Z') all.emplace_back(pid, parent);
  }
  return all;
}

// Every process below this one, however deep.
inline std::vector<pid_t> live_descendants() {
  const auto all = live_processes();
  std::vector<pid_t> found{::getpid()};
  for (size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : all)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// Ends the processes a library started on this process's behalf and holds no handle the
// test could use (the web engine's helpers): SIGTERM, SIGKILL after `grace`, and back
// only once none runs, so that a folder they write to can go after this.
inline void end_descendants(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  std::vector<pid_t> left = live_descendants();
  for (pid_t p : left) kill(p, SIGTERM);
  bool killed = false;
  // One stuck in the kernel even after SIGKILL does not hold the test for ever.
  for (auto end = std::chrono::steady_clock::now() + grace, last = end + std::chrono::seconds(5);
       std::chrono::steady_clock::now() < last;) {
    std::erase_if(left, [](pid_t p) {
      char state = 0;
      pid_t parent = 0;
      return !process_state(p, state, parent) || state == 'Z';
    });
    if (left.empty()) return;
    if (!killed && std::chrono::steady_clock::now() >= end) {
      for (pid_t p : left) kill(p, SIGKILL);
      killed = true;
    }
    usleep(10'000);
  }
}

// Declared right after the folder such helpers write to: they have ended before it goes,
// also when the test fails early.
struct EndsDescendants {
  EndsDescendants() = default;
  EndsDescendants(const EndsDescendants&) = delete;
  EndsDescendants& operator=(const EndsDescendants&) = delete;
  ~EndsDescendants() { end_descendants(); }
};

// Whether the command line or the environment `pid` started with names `dir` or a path
// below it. Both: some programs write their title over the environment's place.
inline bool process_names(pid_t pid, const std::string& dir) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (const char* what : {"/cmdline", "/environ"}) {
    const std::string text = slurp(proc + what);
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at + 1)) {
      const size_t after = at + dir.size();
      if (after == text.size() || text[after] == '/' || text[after] == '\0' || text[after] == ':') return true;
    }
  }
  return false;
}

// Ends every process whose command line or environment names `dir` (SIGTERM, SIGKILL
// after `grace`), also those started meanwhile, and returns once none is left. This
// reaches what a child started in a session of its own or left to the init process, out
// of reach of its group and its death signal: an installed service's supervisor and what
// it starts, a browser's helpers.
inline void end_processes_in(const std::filesystem::path& dir, std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  const std::string d = dir.string();
  const pid_t self = ::getpid();
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> termed;  // one SIGTERM each: a second may cut its clean end short
  while (std::chrono::steady_clock::now() < start + grace + std::chrono::seconds(5)) {
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : live_processes())
      if (pid != self && process_names(pid, d)) found.push_back(pid);
    if (found.empty()) return;
    const bool late = std::chrono::steady_clock::now() >= start + grace;
    for (pid_t p : found) {
      if (late) {
        kill(p, SIGKILL);
      } else if (std::find(termed.begin(), termed.end(), p) == termed.end()) {
        kill(p, SIGTERM);
        termed.push_back(p);
      }
    }
    usleep(20'000);
  }
}

}  // namespace testsupport
