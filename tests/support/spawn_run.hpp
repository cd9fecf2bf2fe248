// Runs a program to its end with stdin on /dev/null, its standard output and error
// captured apart; or starts a stand-in process that sleeps.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

struct Ran {
  int code = -1;  // exit status, 128 + signal, -1 when it could not start
  std::string out, err;
};

inline Ran run(std::vector<std::string> argv) {
  int o[2], e[2];
  EXPECT_EQ(::pipe2(o, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(e, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  posix_spawn_file_actions_adddup2(&fa, e[1], 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  ::close(e[1]);
  Ran r;
  if (rc != 0) {
    ::close(o[0]);
    ::close(e[0]);
    return r;
  }
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, size_t(n));
    ::close(fd);
  };
  std::thread t([&] { drain(e[0], r.err); });
  drain(o[0], r.out);
  t.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// /bin/sleep 30: a process of the test's own to stand for a service or a program.
inline pid_t spawn_sleeper() {
  char prog[] = "/bin/sleep", arg[] = "30";
  char* argv[] = {prog, arg, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ), 0);
  return pid;
}

}  // namespace testsupport
