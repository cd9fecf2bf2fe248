// A second Xvfb started by a test, ended with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace testsupport {

class SecondDisplay {
 public:
  explicit SecondDisplay(const char* size = "1600x1000x24") {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      dup2(devnull, 1);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size, "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string num;
    while (poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (num.empty()) {
      stop();
      throw std::runtime_error("the second Xvfb did not start");
    }
    name_ = ":" + num;
  }
  ~SecondDisplay() { stop(); }
  SecondDisplay(const SecondDisplay&) = delete;
  SecondDisplay& operator=(const SecondDisplay&) = delete;

  const std::string& name() const { return name_; }

  // Ends the server now (a test of what happens when it goes away).
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testsupport
