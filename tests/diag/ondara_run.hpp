// One run of the real `ondara` with a folder of its own (configuration in home/cfg),
// waited for and its output collected; and a private Xvfb with two RandR monitors.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/ondara_child.hpp"
#include "tests/support/child_process.hpp"

namespace diagtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;  // -1: did not end in time or was signalled
  std::string out, err;
};

inline Ran run(const ondara_child::Home& home, std::vector<std::string> args, std::optional<std::string> display,
               std::string relay = "ws://127.0.0.1:9/vn/ws", std::chrono::milliseconds limit = 120s,
               std::string name = "out") {
  ondara_child::Options o;
  o.args = std::move(args);
  o.display = std::move(display);
  o.relay_url = std::move(relay);
  o.out_name = std::move(name);
  ondara_child::Child c(home, o);
  Ran r;
  auto st = c.wait_for(limit);
  if (st && WIFEXITED(*st)) r.code = WEXITSTATUS(*st);
  r.out = c.out();
  r.err = c.err();
  return r;
}

// The files a run left in a folder, by name.
inline std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a program to its end; its exit code (-1 when it could not run).
inline int system_argv(std::vector<std::string> argv) {
  pid_t pid = testsupport::fork_child();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Xvfb of this test alone, 1920x1080, split into the monitors "od-links" (left) and the
// primary "od-rechts" (right) with xrandr --setmonitor. It must not reset when its last
// client goes (the monitors would go with it), hence its own start here.
class TwoMonitorDisplay {
 public:
  TwoMonitorDisplay() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = testsupport::fork_child();
    if (pid_ == 0) {
      close(fds[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "+extension", "RANDR",
             "+extension", "XTEST", "-nolisten", "tcp", "-noreset", nullptr);
      _exit(127);
    }
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string num;
    while (poll(&p, 1, 20000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (num.empty()) {
      testsupport::end_child(pid_);
      throw std::runtime_error("Xvfb did not start (is it installed?)");
    }
    name_ = ":" + num;
    if (system_argv({"xrandr", "-d", name_, "--setmonitor", "od-links", "960/254x1080/286+0+0", "none"}) != 0 ||
        system_argv({"xrandr", "-d", name_, "--setmonitor", "*od-rechts", "960/254x1080/286+960+0", "none"}) != 0) {
      testsupport::end_child(pid_);
      throw std::runtime_error("xrandr --setmonitor failed on " + name_);
    }
  }
  ~TwoMonitorDisplay() { testsupport::end_child(pid_, 2000ms); }
  TwoMonitorDisplay(const TwoMonitorDisplay&) = delete;
  TwoMonitorDisplay& operator=(const TwoMonitorDisplay&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace diagtest
