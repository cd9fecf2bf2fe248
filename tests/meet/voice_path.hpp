// A network path between meeting clients and od-relay that the test can spoil: the
// relay runs in a network namespace of its own, where 10.77.0.1 is its address too; in
// the clients' namespace that address and the relay's media port belong to a UDP
// forwarder that may hold each datagram a random 40–80 ms (and so reorder them), and a
// TCP bridge carries the HTTPS and WebSocket connections unchanged. The relay offers
// its own address, so the clients reach its media only through the forwarder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/meet_rtc/netns.hpp"

namespace voicepath {

using Clock = std::chrono::steady_clock;

// A network does not stall when the machine is busy, so the forwarder runs as a sound
// server does: round-robin where permitted, else as high as the thread may go. At nice 0
// on a loaded machine it released datagrams 15-35 ms after their time, on top of the
// delay it was asked for.
inline void run_like_a_network() {
  sched_param sp{};
  sp.sched_priority = 5;
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &sp) == 0) return;
  for (int nice = -10; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) return;  // this thread (Linux: per-thread nice)
}

inline sockaddr_in inet(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A thread in a fresh network namespace (loopback up, 10.77.0.1/24 on it) that runs the
// tasks handed to it; children started by a task live in that namespace and, started
// with a parent-death signal, as long as this thread.
class NamespaceThread {
 public:
  NamespaceThread() {
    auto ready = std::make_shared<std::promise<std::string>>();
    auto started = ready->get_future();
    thread_ = std::thread([this, ready] {
      if (unshare(CLONE_NEWNET) != 0) return ready->set_value(std::string("unshare: ") + std::strerror(errno));
      if (!rtctest::run_ip({"link", "set", "lo", "up"}) ||
          !rtctest::run_ip({"addr", "add", "10.77.0.1/24", "dev", "lo"}))
        return ready->set_value("ip in the relay's namespace failed");
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      ready->set_value(fd_ < 0 ? "cannot open the namespace" : "");
      if (fd_ < 0) return;
      std::unique_lock l(mu_);
      for (;;) {
        cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        auto t = std::move(tasks_.front());
        tasks_.pop_front();
        l.unlock();
        t();
        l.lock();
      }
    });
    why = started.get();
  }
  ~NamespaceThread() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // Runs `f` on the thread and waits for it.
  void run(std::function<void()> f) {
    if (!why.empty()) return;  // the thread is gone
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard l(mu_);
      tasks_.push_back([f = std::move(f), done] {
        f();
        done->set_value();
      });
    }
    cv_.notify_all();
    finished.wait();
  }
  // Moves the calling thread into the namespace.
  bool enter() const { return fd_ >= 0 && setns(fd_, CLONE_NEWNET) == 0; }

  std::string why;  // empty once it runs

 private:
  std::thread thread_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

// 127.0.0.1:port() here -> 127.0.0.1:target there, byte for byte.
class TcpBridge {
 public:
  TcpBridge(const NamespaceThread& there, uint16_t target) : target_(target) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = inet("127.0.0.1", 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, &there] {
      if (there.enter()) loop();
    });
  }
  ~TcpBridge() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [a, b] : pairs_) ::close(a), ::close(b);
    if (listen_ >= 0) ::close(listen_);
  }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    char buf[65536];
    while (!stop_) {
      std::vector<pollfd> p{{listen_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) p.push_back({a, POLLIN, 0}), p.push_back({b, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        int r = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made in the relay's namespace
        auto to = inet("127.0.0.1", target_);
        if (c >= 0 && r >= 0 && ::connect(r, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs_.push_back({c, r});
        } else {
          if (c >= 0) ::close(c);
          if (r >= 0) ::close(r);
        }
        continue;
      }
      std::vector<size_t> gone;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          const pollfd& q = p[1 + 2 * i + size_t(side)];
          if (!(q.revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = side == 0 ? pairs_[i].first : pairs_[i].second, to = side == 0 ? pairs_[i].second : pairs_[i].first;
          ssize_t n = ::read(from, buf, sizeof buf);
          bool ok = n > 0;
          for (ssize_t off = 0; ok && off < n;) {
            ssize_t w = ::send(to, buf + off, size_t(n - off), MSG_NOSIGNAL);
            ok = w > 0;
            off += ok ? w : 0;
          }
          if (!ok) gone.push_back(i);
        }
      }
      std::sort(gone.begin(), gone.end());
      gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
      for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + long(*it));
      }
    }
  }

  uint16_t target_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

// 10.77.0.1:port here <-> 10.77.0.1:port there, one socket there per client (a NAT), each
// datagram held `delay_min`..`delay_max` (uniform, seeded) in both directions.
class UdpPath {
 public:
  UdpPath(const NamespaceThread& there, uint16_t port, std::chrono::microseconds delay_min,
          std::chrono::microseconds delay_max, uint32_t seed)
      : port_(port), min_(delay_min), max_(delay_max), rng_(seed) {
    near_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto a = inet(rtctest::kNetnsAddress, port);
    if (::bind(near_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      why = std::string("bind of the forwarder: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, &there] {
      run_like_a_network();
      if (there.enter()) loop();
    });
  }
  ~UdpPath() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [key, fd] : far_) ::close(fd);
    if (near_ >= 0) ::close(near_);
  }
  uint64_t forwarded() const { return forwarded_; }
  uint64_t overtaken() const { return overtaken_; }  // datagrams sent before one that came earlier

  std::string why;

 private:
  struct Held {
    Clock::time_point due;
    uint64_t order;
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    bool operator>(const Held& o) const { return due > o.due || (due == o.due && order > o.order); }
  };
  static uint64_t key_of(const sockaddr_in& a) { return uint64_t(a.sin_addr.s_addr) << 16 | a.sin_port; }

  Clock::duration delay() {
    if (max_ <= min_) return min_;
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(min_.count(), max_.count())(rng_));
  }
  void hold(int fd, const sockaddr_in& to, const uint8_t* d, size_t n) {
    held_.push(Held{Clock::now() + delay(), next_++, fd, to, std::vector<uint8_t>(d, d + n)});
  }
  void loop() {
    uint8_t buf[4096];
    const auto relay = inet(rtctest::kNetnsAddress, port_);
    uint64_t released = 0;
    while (!stop_) {
      std::vector<pollfd> p{{near_, POLLIN, 0}};
      std::vector<std::pair<int, sockaddr_in>> fars;  // this pass's, before new clients come
      for (auto& [key, fd] : far_) {
        p.push_back({fd, POLLIN, 0});
        fars.push_back({fd, clients_[key]});
      }
      int wait = 5;
      if (!held_.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held_.top().due - Clock::now()).count();
        wait = int(std::clamp<int64_t>(left, 0, 5));
      }
      ::poll(p.data(), p.size(), wait);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(near_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        auto key = key_of(from);
        auto it = far_.find(key);
        if (it == far_.end()) {
          int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);  // in the relay's namespace
          auto any = inet(rtctest::kNetnsAddress, 0);
          ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
          it = far_.emplace(key, fd).first;
          clients_[key] = from;
        }
        hold(it->second, relay, buf, size_t(n));
      }
      for (auto& [fd, client] : fars)
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n < 0) break;
          hold(near_, client, buf, size_t(n));
        }
      const auto now = Clock::now();
      while (!held_.empty() && held_.top().due <= now) {
        const Held& h = held_.top();
        ::sendto(h.fd, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&h.to), sizeof h.to);
        if (h.order < released) ++overtaken_;
        released = std::max(released, h.order);
        ++forwarded_;
        held_.pop();
      }
    }
  }

  uint16_t port_;
  std::chrono::microseconds min_, max_;
  std::mt19937 rng_;
  int near_ = -1;
  std::map<uint64_t, int> far_;
  std::map<uint64_t, sockaddr_in> clients_;
  std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
  uint64_t next_ = 0;
  std::atomic<uint64_t> forwarded_{0}, overtaken_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace voicepath
