// od-relay under load: many remote sessions through one real relay process, and a relay
// that runs out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/relay_load.hpp"

using namespace testing_relay;
using namespace std::chrono_literals;

namespace {

// Soft and hard "Max open files" of a process.
std::pair<long, long> open_file_limits(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("Max open files")) {
      std::istringstream in(line.substr(14));
      std::string soft, hard;
      in >> soft >> hard;
      return {soft == "unlimited" ? -1 : std::stol(soft), hard == "unlimited" ? -1 : std::stol(hard)};
    }
  return {0, 0};
}

int plain_connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first line of the relay's answer to GET /vn/health on `fd`, empty after `limit`.
std::string health_status(int fd, std::chrono::milliseconds limit) {
  std::string req = "GET /vn/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return {};
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || poll(&p, 1, int(left.count())) <= 0) return {};
    char b[512];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return {};
    got.append(b, size_t(n));
  }
  return got.substr(0, got.find("\r\n"));
}

std::size_t open_fds(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

}  // namespace

// 200 sessions echo at 20 Hz each way for 4 s while two more sessions' viewers read
// nothing and their hosts flood them: every echoing session gets exactly its own
// messages back, in order and whole; the relay ends the two flooded sessions (the
// floods go on until it does, for as long as a loaded machine takes to fill its backlog).
TEST(RelayLoad, SessionsEchoExactlyTheirOwnWhileSlowReadersAreFlooded) {
  RelayProcess relay({"--insecure"});
  relayload::LoadConfig cfg;
  cfg.port = relay.port();
  cfg.sessions = 200;
  cfg.rate_hz = 20;
  cfg.duration = 4s;
  cfg.slow_readers = 2;
  cfg.threads = 2;
  auto r = relayload::run_load(cfg);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_EQ(r.sessions.size(), 200u);
  for (std::size_t i = 0; i < r.sessions.size(); ++i) {
    const auto& c = r.sessions[i];
    SCOPED_TRACE("session " + std::to_string(i));
    // 4 s at 20 Hz from any phase of the first period: 80 messages.
    EXPECT_EQ(c.sent_to_host, 80u);
    EXPECT_EQ(c.got_at_host, 80u);
    EXPECT_EQ(c.sent_to_viewer, 80u);
    EXPECT_EQ(c.got_at_viewer, 80u);
    EXPECT_EQ(c.reordered, 0u);
    EXPECT_EQ(c.crosstalk, 0u);
    EXPECT_EQ(c.corrupt, 0u);
    if (HasFailure()) break;  // one session's figures say enough
  }
  EXPECT_EQ(r.slow_cut, 2) << "flooded " << r.flood_bytes << " bytes";
  // More than the relay lets wait for one connection went out before it cut them.
  EXPECT_GT(r.flood_bytes, 64ull << 20);
}

// Out of descriptors, the relay neither spins on accept nor stops accepting: once
// descriptors are free again the waiting connections are served. It also raises its own
// open-file limit at start.
TEST(RelayLoad, AcceptWithoutDescriptorsWaitsAndGoesOn) {
  rlimit mine{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mine), 0);
  std::optional<RelayProcess> relay;
  {
    // The relay starts with a low soft limit and must lift it to the hard one.
    rlimit low = mine;
    low.rlim_cur = std::min<rlim_t>(mine.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    relay.emplace(std::vector<std::string>{"--insecure"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  pid_t pid = relay->pid();
  auto [soft, hard] = open_file_limits(pid);
  EXPECT_EQ(soft, hard);

  // No descriptor to spare: what connects now waits in the listen backlog.
  rlimit tight{rlim_t(open_fds(pid)), rlim_t(hard < 0 ? RLIM_INFINITY : rlim_t(hard))};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) {
    int fd = plain_connect(relay->port());
    ASSERT_GE(fd, 0);
    waiting.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  double before = relayload::process_cpu_seconds(pid);
  std::this_thread::sleep_for(1s);
  double used = relayload::process_cpu_seconds(pid) - before;
  EXPECT_LT(used, 0.15) << "the relay spun " << used << " s of CPU in 1 s";

  rlimit again{rlim_t(soft < 0 ? RLIM_INFINITY : rlim_t(soft)), tight.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &again, nullptr), 0);
  EXPECT_EQ(health_status(waiting.front(), 3s), "HTTP/1.1 200 OK");
  EXPECT_EQ(health_status(waiting.back(), 3s), "HTTP/1.1 200 OK");
  for (int fd : waiting) close(fd);
}
