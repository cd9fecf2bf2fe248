// A PulseAudio daemon of one meeting participant, on a socket of its own: the null sink
// "spk" is its speaker, the null sink "mic" gives the microphone (its monitor is the
// default source). `why` says what kept it from starting; it ends with its owner.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/slurp.hpp"

namespace testsupport {

struct ParticipantPulse {
  std::filesystem::path dir, socket;
  pid_t pid = -1;
  std::string why;

  explicit ParticipantPulse(const std::filesystem::path& d) : dir(d), socket(d / "pulse.sock") {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(d / "run");
    ::chmod((d / "run").c_str(), 0700);
    pid = exec_child({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                      "--use-pid-file=no", "--system=false", "-L",
                      "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1", "-L",
                      "module-null-sink sink_name=spk", "-L", "module-null-sink sink_name=mic"},
                     {"HOME=" + d.string(), "XDG_RUNTIME_DIR=" + (d / "run").string(), "PATH=/usr/bin:/bin"},
                     (d / "pulse.log").string(), (d / "pulse.log").string());
    if (!wait_for([&] { return std::filesystem::exists(socket); }, 10s)) {
      why = "a PulseAudio daemon did not start: " + slurp(d / "pulse.log");
      return;
    }
    run({"/usr/bin/pactl", "-s", server(), "set-default-sink", "spk"});
    run({"/usr/bin/pactl", "-s", server(), "set-default-source", "mic.monitor"});
  }
  ~ParticipantPulse() { end_child(pid, std::chrono::seconds(2)); }
  ParticipantPulse(const ParticipantPulse&) = delete;
  ParticipantPulse& operator=(const ParticipantPulse&) = delete;

  std::string server() const { return "unix:" + socket.string(); }
  void run(const std::vector<std::string>& argv) const {
    pid_t p = exec_child(argv, {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"}, "/dev/null", "/dev/null");
    int st = 0;
    waitpid(p, &st, 0);
  }
};

}  // namespace testsupport
