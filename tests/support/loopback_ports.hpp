// Loopback ports for network tests: a socket bound to a free one, a port that was
// free a moment ago (bound, read back and closed again), and a TCP listener that
// never accepts on its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

struct BoundSocket {
  int fd = -1;        // the caller closes it
  uint16_t port = 0;  // 0 when binding failed
};

inline BoundSocket bind_loopback(int type) {
  BoundSocket b;
  b.fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(b.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    b.port = ntohs(a.sin_port);
  return b;
}

// 0 when none could be had.
inline uint16_t free_loopback_port(int type) {
  BoundSocket b = bind_loopback(type);
  if (b.fd >= 0) close(b.fd);
  return b.port;
}

struct LoopbackListener {
  int fd = -1;  // the test closes it
  uint16_t port = 0;
};

// A TCP listener on a free loopback port with this backlog; call it under
// ASSERT_NO_FATAL_FAILURE, a failed bind or listen ends the case.
inline void listen_on_loopback(int backlog, LoopbackListener& out) {
  BoundSocket b = bind_loopback(SOCK_STREAM);
  out.fd = b.fd;
  ASSERT_NE(b.port, 0) << "no loopback port to bind";
  ASSERT_EQ(listen(out.fd, backlog), 0);
  out.port = b.port;
}

}  // namespace testsupport
