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
#include <vector>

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

// Runs a tool with `args`; its exit status 0, and its output in `out` when given.
inline bool run_tool(const char* path, std::initializer_list<std::string> args, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(path)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path, argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(fds[0]);
  if (out) *out = text;
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path of `bits_per_second` for the UDP datagrams to `port` on the private network's
// loopback, behind a queue of `queue_bytes` as a home router's uplink has: the kernel's
// token bucket (these kernels have no netem, but htb). Everything else passes unshaped.
// Empty on success, else why not.
inline std::string shape_udp_to(uint16_t port, uint64_t bits_per_second, size_t queue_bytes) {
  const char* tc = "/usr/sbin/tc";
  std::string out;
  const std::string rate = std::to_string(bits_per_second) + "bit";
  if (!run_tool(tc, {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "10"}, &out))
    return "tc htb on lo failed: " + out;
  if (!run_tool(tc, {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "10gbit",
                     "quantum", "60000"}, &out) ||
      !run_tool(tc, {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", rate, "ceil", rate,
                     "burst", "2k", "cburst", "2k", "quantum", "1500"}, &out) ||
      !run_tool(tc, {"qdisc", "add", "dev", "lo", "parent", "1:20", "handle", "20:", "bfifo", "limit",
                     std::to_string(queue_bytes)}, &out) ||
      !run_tool(tc, {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
                     "protocol", "17", "0xff", "match", "ip", "dport", std::to_string(port), "0xffff", "flowid", "1:20"},
                &out))
    return "tc class, queue or filter failed: " + out;
  return {};
}

// Bytes the shaped path carried so far; -1 when unknown.
inline long long shaped_bytes() {
  std::string out;
  if (!run_tool("/usr/sbin/tc", {"-s", "class", "show", "dev", "lo", "classid", "1:20"}, &out)) return -1;
  auto at = out.find("Sent ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 5));
}

inline void unshape() { (void)run_tool("/usr/sbin/tc", {"qdisc", "del", "dev", "lo", "root"}); }

}  // namespace rtctest
