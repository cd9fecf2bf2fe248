// A flood of wrong meeting passwords against a real od-relay, with probes of an unrelated
// health request and of a remote session's echo taken before and while it runs. Shared by
// the attack test (what must hold) and the flood benchmark (how long the probes take).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"

namespace flood {

using namespace testing_relay;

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
inline Sock dial(const std::string& source, int port) {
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

inline bool send_all(int fd, const std::string& s) {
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
inline HttpReply read_reply(int fd, std::chrono::seconds limit = std::chrono::seconds(60)) {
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

inline std::string get_text(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

inline double p99_ms(std::vector<double> v) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

inline double max_ms(const std::vector<double>& v) { return v.empty() ? 1e9 : *std::max_element(v.begin(), v.end()); }
inline double min_ms(const std::vector<double>& v) { return v.empty() ? -1 : *std::min_element(v.begin(), v.end()); }

// CPU time of `pid`'s threads named `name` and of all its others, in ms.
struct ThreadCpu {
  double named = 0, others = 0;
};
inline ThreadCpu thread_cpu(pid_t pid, const std::string& name) {
  ThreadCpu c;
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(t.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The name stands in parentheses and may hold spaces; the counters follow it.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    (stat.substr(open + 1, close - open - 1) == name ? c.named : c.others) += (utime + stime) * tick_ms;
  }
  return c;
}

constexpr int kSources = 8, kPerSource = 25;

struct Result {
  std::string why;  // set when the scene could not be set up
  std::vector<double> quiet_health, quiet_echo, busy_health, busy_echo;  // ms, -1 for a failed probe
  std::map<int, int> statuses;  // of the flood's requests; 0: no answer
  std::vector<std::string> retry_after;
  int flooders_done = 0;
  ThreadCpu cpu;  // the relay's, spent from the flood's start to the last probe
};

// A meeting of `alice`, a remote session that echoes, 50 quiet probes of each kind, then
// 200 wrong passwords at once from eight addresses (each on its own connection) while
// the probes go on until the flood is answered and at least 50 of each were taken.
// `relay` runs with --insecure and the token alice:tok-a.
inline Result run(const RelayProcess& relay) {
  Result res;
  auto fail = [&res](std::string why) {
    res.why = std::move(why);
    return res;
  };
  auto owner = dial("127.0.0.1", relay.port());
  if (!owner) return fail("no connection to the relay");
  std::string body = R"({"titel":"Flut"})";
  send_all(owner.get(), "POST /api/meeting HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer tok-a\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  auto created = read_reply(owner.get());
  if (created.status != 200) return fail("meeting not created: " + created.body);
  std::string meeting = nlohmann::json::parse(created.body)["id"];

  // A remote session through the same relay: the host side echoes what the viewer sends.
  Client control = Client::open(relay.ws_url());
  Client viewer = Client::open(relay.ws_url());
  if (!control.text(net::host_register_text(std::string(64, 'e'), "Echo PC", false))) return fail("no host");
  auto reg = control.expect<net::Registered>();
  if (!reg) return fail("host not registered");
  if (!viewer.text(net::connect_text(reg->id, "")) || !control.expect<net::Incoming>() ||
      !viewer.expect<net::Paired>())
    return fail("session not paired");
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      auto f = control.next(200ms);
      if (f && f->kind == net::FrameKind::Binary) control.binary(f->data);
    }
  });

  auto health = dial("127.0.0.1", relay.port());
  auto probe_health = [&] {
    auto t0 = Clock::now();
    if (!health || !send_all(health.get(), get_text("/vn/health"))) return -1.0;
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
  for (int i = 0; i < 50; ++i) {
    res.quiet_health.push_back(probe_health());
    res.quiet_echo.push_back(probe_echo());
    std::this_thread::sleep_for(5ms);
  }

  const ThreadCpu before = thread_cpu(relay.pid(), "relay-hash");
  std::mutex mu;
  std::atomic<int> done{0};
  std::vector<std::thread> flooders;
  for (int s = 0; s < kSources; ++s)
    flooders.emplace_back([&, s] {
      std::string source = "127.0.0." + std::to_string(2 + s);
      std::vector<Sock> conns;
      for (int i = 0; i < kPerSource; ++i) {
        conns.push_back(dial(source, relay.port()));
        if (conns.back())
          send_all(conns.back().get(),
                   get_text("/api/meeting/" + meeting + "/teilnehmer?pass=falsch" + std::to_string(i)));
      }
      for (auto& c : conns) {
        HttpReply r = c ? read_reply(c.get()) : HttpReply{};
        std::lock_guard lk(mu);
        ++res.statuses[r.status];
        auto at = r.head.find("Retry-After: ");
        if (at != std::string::npos)
          res.retry_after.push_back(r.head.substr(at + 13, r.head.find("\r\n", at) - at - 13));
      }
      ++done;
    });
  auto until = Clock::now() + 60s;
  while ((done < kSources || res.busy_health.size() < 50) && Clock::now() < until) {
    res.busy_health.push_back(probe_health());
    res.busy_echo.push_back(probe_echo());
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : flooders) t.join();
  const ThreadCpu after = thread_cpu(relay.pid(), "relay-hash");
  res.cpu = {after.named - before.named, after.others - before.others};
  stop = true;
  echo.join();
  res.flooders_done = done;
  return res;
}

}  // namespace flood
