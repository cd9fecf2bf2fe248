// Loopback ports for network tests: one that was free a moment ago (bound, read back
// and closed again), and a TCP listener that never accepts on its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

inline uint16_t free_loopback_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct LoopbackListener {
  int fd = -1;  // the test closes it
  uint16_t port = 0;
};

// A TCP listener on a free loopback port with this backlog; call it under
// ASSERT_NO_FATAL_FAILURE, a failed bind or listen ends the case.
inline void listen_on_loopback(int backlog, LoopbackListener& out) {
  out.fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(out.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(out.fd, backlog), 0);
  socklen_t len = sizeof a;
  getsockname(out.fd, reinterpret_cast<sockaddr*>(&a), &len);
  out.port = ntohs(a.sin_port);
}

}  // namespace testsupport
