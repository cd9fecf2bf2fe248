// `ondara` as a child process with a folder of its own: private configuration,
// machine, service, registry and runtime folders, standard input closed, output
// into files, and its own process group, so that whatever it starts ends with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/slurp.hpp"

namespace ondara_child {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::slurp;

// A folder that holds everything one or more runs write.
struct Home {
  fs::path dir;
  Home() {
    std::string tmpl = "/tmp/od-end-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    fs::create_directories(dir / "run");
    ::chmod((dir / "run").c_str(), 0700);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  ~Home() {
    // A run may have installed and started a service: its supervisor, the service and
    // the agent it starts live in sessions of their own and would write here on.
    testsupport::end_processes_in(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct Options {
  std::vector<std::string> args;       // after the program path
  std::optional<std::string> display;  // DISPLAY, unset when none
  std::string relay_url;
  std::string out_name = "out";        // file names of standard output and error in the home
};

// How a run ended, as waitpid tells it; none while it runs.
inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core)" : "");
  }
  return "status " + std::to_string(status);
}

class Child {
 public:
  // With `uid`, the run is that user's (uid = gid) instead of the test's own.
  Child(const Home& home, const Options& o, std::optional<uid_t> uid = std::nullopt)
      : out_(home.dir / (o.out_name + ".out")), err_(home.dir / (o.out_name + ".err")) {
    const fs::path& d = home.dir;
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + d.string(),
        "USERNAME=tester",
        "VN_CONFIG=" + (d / "cfg").string(),
        "APPDATA=" + (d / "appdata").string(),
        "ProgramData=" + (d / "programdata").string(),
        "ProgramFiles=" + (d / "programs").string(),
        "PUBLIC=" + (d / "public").string(),
        "XDG_CONFIG_HOME=" + (d / ".config").string(),
        "XDG_DATA_HOME=" + (d / ".local").string(),
        "XDG_DATA_DIRS=" + (d / "share").string(),
        "XDG_CONFIG_DIRS=" + (d / "xdg").string(),
        "XDG_RUNTIME_DIR=" + (d / "run").string(),
        "VN_SERVICE_ROOT=" + (d / "services").string(),
        "VN_REGISTRY_ROOT=" + (d / "registry").string(),
        "VN_RELAY=" + o.relay_url,
        "VN_ALLOW_INSECURE_RELAY=1",
    };
    if (o.display) env.push_back("DISPLAY=" + *o.display);
    if (const char* pulse = std::getenv("PULSE_SERVER")) env.push_back(std::string("PULSE_SERVER=") + pulse);
    std::vector<std::string> argv = {ONDARA_BUILD_DIR "/ondara"};
    argv.insert(argv.end(), o.args.begin(), o.args.end());
    // Everything the child needs is made before fork: other threads of the test may hold locks.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("cannot create the output files in " + d.string());
    pid_t parent = ::getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Its own group keeps it apart from the test; the death signal ends it with a test that is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) _exit(127);
      ::setpgid(0, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::close(0);  // standard input closed, not merely empty
      if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) _exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::setpgid(pid_, pid_);  // also here, so that the group exists before the parent may signal it
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (pid_ > 0) ::kill(-pid_, SIGKILL);  // what the run started (a message box, say)
  }

  pid_t pid() const { return pid_; }

  // The wait status once the child has ended within `limit`; none while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (status_) return status_;
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace ondara_child
