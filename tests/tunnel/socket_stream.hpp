// A connected socket pair standing in for a gateway's stream in protocol tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tunnel/proto/handshake.hpp"

namespace tunneltest {

struct FdStream : proto::Stream {
  int fd;
  explicit FdStream(int f) : fd(f) {}
  Status read_exact(std::span<uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(std::string("read: ") + std::strerror(errno));
      if (n == 0) return base::fail("read: end of stream");
      got += static_cast<std::size_t>(n);
    }
    return base::ok();
  }
  Status write_all(base::ByteView data) override {
    std::size_t put = 0;
    while (put < data.size()) {
      ssize_t n = ::write(fd, data.data() + put, data.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(std::string("write: ") + std::strerror(errno));
      put += static_cast<std::size_t>(n);
    }
    return base::ok();
  }
  Status flush() override { return base::ok(); }
  Status close_write() override {
    if (::shutdown(fd, SHUT_WR) != 0) return base::fail(std::string("shutdown: ") + std::strerror(errno));
    return base::ok();
  }
};

// The agent's end (fd[0]) and the gateway's end (fd[1]).
struct Pair {
  int fd[2]{-1, -1};
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) throw std::runtime_error("socketpair failed");
  }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void gateway_sends(base::ByteView b) {
    FdStream g(fd[1]);
    if (!g.write_all(b)) throw std::runtime_error("gateway write failed");
    ::shutdown(fd[1], SHUT_WR);
  }
  // Whatever the agent left unread after the gateway finished writing.
  std::size_t unread() {
    std::size_t n = 0;
    uint8_t buf[4096];
    for (ssize_t r; (r = ::read(fd[0], buf, sizeof buf)) > 0;) n += static_cast<std::size_t>(r);
    return n;
  }
  // Everything the agent wrote, once its sending side is finished.
  base::Bytes agent_wrote() {
    ::shutdown(fd[0], SHUT_WR);
    base::Bytes out;
    uint8_t buf[4096];
    for (ssize_t r; (r = ::read(fd[1], buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + r);
    return out;
  }
};

}  // namespace tunneltest
