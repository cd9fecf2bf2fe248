// A private network for tests that carry media: a fresh network namespace whose loopback
// also holds 10.77.0.1/24, so the own-address probe (VN_RTC_PROBE=10.77.0.53) finds a
// real, non-loopback host address and no packet can leave the machine.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace rtctest {

inline const char* kNetnsAddress = "10.77.0.1";
inline const char* kNetnsProbe = "10.77.0.53";

inline bool run_ip(std::initializer_list<const char*> args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const char* a : args) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Empty on success, else why the private network could not be made.
inline std::string enter_private_network() {
  static std::string result = [] () -> std::string {
    if (unshare(CLONE_NEWNET) != 0) {
      // Without the right to make one directly, a user namespace gives it (single-threaded only).
      uid_t uid = getuid();
      gid_t gid = getgid();
      if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare of the network namespace failed: ") + std::strerror(errno);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (!run_ip({"link", "set", "lo", "up"})) return "ip link set lo up failed (is iproute2 installed?)";
    if (!run_ip({"addr", "add", "10.77.0.1/24", "dev", "lo"})) return "ip addr add 10.77.0.1/24 dev lo failed";
    setenv("VN_RTC_PROBE", kNetnsProbe, 1);
    return {};
  }();
  return result;
}

// A second address, 10.78.0.1/24, on a veth pair inside the private network: peers that
// leave loopback interfaces out of their gathering (libnice) find a host address there.
inline std::string add_link_address() {
  static std::string result = []() -> std::string {
    if (!run_ip({"link", "add", "odv0", "type", "veth", "peer", "name", "odv1"})) return "ip link add veth failed";
    if (!run_ip({"addr", "add", "10.78.0.1/24", "dev", "odv0"})) return "ip addr add 10.78.0.1/24 dev odv0 failed";
    if (!run_ip({"link", "set", "odv0", "up"}) || !run_ip({"link", "set", "odv1", "up"}))
      return "ip link set odv0/odv1 up failed";
    return {};
  }();
  return result;
}

}  // namespace rtctest
