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

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/env.hpp"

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

}  // namespace testsupport
