// A flood of wrong meeting passwords against a real od-relay: the loop keeps answering
// everyone else, a remote session through it keeps echoing, the flood is turned away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"

using namespace testing_relay;

namespace {

using Clock = std::chrono::steady_clock;

struct Sock {
  int fd = -1;
  Sock() = default;
  explicit Sock(int f) : fd(f) {}
  Sock(Sock&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Sock& operator=(Sock&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
  int get() const { return fd; }
  explicit operator bool() const { return fd >= 0; }
};

// A plain TCP connection to the relay from a chosen loopback source address.
Sock dial(const std::string& source, int port) {
  Sock fd(socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return fd;
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

bool send_all(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

struct HttpReply {
  int status = 0;
  std::string head, body;
};

// One response of Content-Length framing; status 0 when none came within the time.
HttpReply read_reply(int fd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  HttpReply r;
  std::string buf;
  auto end = Clock::now() + limit;
  size_t need = std::string::npos;
  for (;;) {
    auto hdr = buf.find("\r\n\r\n");
    if (hdr != std::string::npos && need == std::string::npos) {
      r.head = buf.substr(0, hdr);
      std::string lower = r.head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      auto cl = lower.find("content-length: ");
      need = hdr + 4 + (cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16)));
    }
    if (need != std::string::npos && buf.size() >= need) {
      r.status = std::stoi(r.head.substr(9, 3));
      r.body = buf.substr(r.head.size() + 4, need - r.head.size() - 4);
      return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return {};
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buf.append(chunk, size_t(n));
  }
}

std::string get_text(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

double p99_ms(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

TEST(RelayAttack, PasswordFloodLeavesTheLoopAndSessionsResponsiveAndGets429) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  RelayProcess relay({"--insecure", "--token", "alice:tok-a"});

  auto owner = dial("127.0.0.1", relay.port());
  ASSERT_TRUE(owner);
  std::string body = R"({"titel":"Flut"})";
  ASSERT_TRUE(send_all(owner.get(), "POST /api/meeting HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-a\r\n"
                                    "Content-Type: application/json\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  auto created = read_reply(owner.get());
  ASSERT_EQ(created.status, 200) << created.body;
  std::string meeting = nlohmann::json::parse(created.body)["id"];

  // A remote session through the same relay: the host side echoes what the viewer sends.
  Client control = Client::open(relay.ws_url());
  ASSERT_TRUE(control.text(net::host_register_text(std::string(64, 'e'), "Echo PC", false)));
  auto reg = control.expect<net::Registered>();
  ASSERT_TRUE(reg);
  Client viewer = Client::open(relay.ws_url());
  ASSERT_TRUE(viewer.text(net::connect_text(reg->id, "")));
  ASSERT_TRUE(control.expect<net::Incoming>());
  ASSERT_TRUE(viewer.expect<net::Paired>());
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto f = control.next(200ms);
      if (f && f->kind == net::FrameKind::Binary) control.binary(f->data);
    }
  });

  auto health = dial("127.0.0.1", relay.port());
  ASSERT_TRUE(health);
  auto probe_health = [&] {
    auto t0 = Clock::now();
    if (!send_all(health.get(), get_text("/vn/health"))) return -1.0;
    auto r = read_reply(health.get(), std::chrono::seconds(10));
    if (r.status != 200) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  int tag = 0;
  auto probe_echo = [&] {
    std::string msg = "echo-" + std::to_string(++tag);
    auto t0 = Clock::now();
    if (!viewer.binary(msg)) return -1.0;
    auto back = viewer.next(10s);
    if (!back || back->data != msg) return -1.0;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  // The quiet relay's own figures: the flood may add to them, by less than the bound.
  std::vector<double> quiet_health, quiet_echo;
  for (int i = 0; i < 50; ++i) {
    quiet_health.push_back(probe_health());
    quiet_echo.push_back(probe_echo());
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(*std::min_element(quiet_health.begin(), quiet_health.end()), 0) << "health probe failed";
  ASSERT_GT(*std::min_element(quiet_echo.begin(), quiet_echo.end()), 0) << "echo failed";

  // 200 wrong passwords at once from eight addresses, each on its own connection.
  constexpr int kSources = 8, kPerSource = 25;
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::string> retry_after;
  std::atomic<int> flooders_done{0};
  std::vector<std::thread> flood;
  for (int s = 0; s < kSources; ++s)
    flood.emplace_back([&, s] {
      std::string source = "127.0.0." + std::to_string(2 + s);
      std::vector<Sock> conns;
      for (int i = 0; i < kPerSource; ++i) {
        conns.push_back(dial(source, relay.port()));
        if (conns.back())
          send_all(conns.back().get(), get_text("/api/meeting/" + meeting + "/teilnehmer?pass=falsch" + std::to_string(i)));
      }
      for (auto& c : conns) {
        HttpReply r = c ? read_reply(c.get()) : HttpReply{};
        std::lock_guard lk(mu);
        ++statuses[r.status];
        auto at = r.head.find("Retry-After: ");
        if (at != std::string::npos) retry_after.push_back(r.head.substr(at + 13, r.head.find("\r\n", at) - at - 13));
      }
      ++flooders_done;
    });
  std::vector<double> busy_health, busy_echo;
  auto until = Clock::now() + 60s;
  while ((flooders_done < kSources || busy_health.size() < 50) && Clock::now() < until) {
    busy_health.push_back(probe_health());
    busy_echo.push_back(probe_echo());
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : flood) t.join();
  stop = true;
  echo.join();

  EXPECT_EQ(flooders_done, kSources);
  EXPECT_EQ(statuses[403] + statuses[429], kSources * kPerSource) << "every flood request gets 403 or 429";
  EXPECT_GT(statuses[429], kSources * kPerSource / 2) << "most of the flood is turned away unchecked";
  ASSERT_FALSE(retry_after.empty());
  for (auto& v : retry_after) EXPECT_GE(std::stoi(v), 1) << v;
  EXPECT_GT(*std::min_element(busy_health.begin(), busy_health.end()), 0) << "a health probe failed";
  EXPECT_GT(*std::min_element(busy_echo.begin(), busy_echo.end()), 0) << "an echo was lost";
  double h_quiet = p99_ms(quiet_health), h_busy = p99_ms(busy_health);
  double e_quiet = p99_ms(quiet_echo), e_busy = p99_ms(busy_echo);
  std::printf("health p99 %.2f ms quiet, %.2f ms under the flood; echo p99 %.2f ms quiet, %.2f ms\n", h_quiet, h_busy,
              e_quiet, e_busy);
  EXPECT_LT(h_busy, std::max(20.0, h_quiet + 20.0));
  EXPECT_LT(e_busy, std::max(20.0, e_quiet + 20.0));
}

}  // namespace
