// A second Xvfb started by a test, ended with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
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
      // -noreset: the readiness probe below is a client too; its goodbye must not reset the server.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", size, "-nolisten", "tcp", "-noreset", nullptr);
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
    // Only a server that takes connections is ready for the programs a test points at it.
    // Clients try the abstract socket first, then the file; either taking connections
    // will do for them.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      up = accepts("/tmp/.X11-unix/X" + num, true) || accepts("/tmp/.X11-unix/X" + num, false);
      if (!up) usleep(50'000);
    }
    if (!up) {
      stop();
      throw std::runtime_error("the second Xvfb " + name_ + " does not take connections");
    }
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
  static bool accepts(const std::string& path, bool abstract) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (at + path.size() >= sizeof a.sun_path) {
      close(fd);
      return false;
    }
    path.copy(a.sun_path + at, path.size());
    const socklen_t len =
        abstract ? socklen_t(offsetof(sockaddr_un, sun_path) + at + path.size()) : socklen_t(sizeof a);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), len) == 0;
    close(fd);
    return ok;
  }

  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace testsupport
