// Holding back TCP segments on a loopback connection.
#include "platform/socket_options.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A connected pair on 127.0.0.1: `client` as the relay link sets it up (no Nagle).
struct Loopback {
  Fd listener, client, server;
  Loopback() {
    listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener.fd, 1) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    client.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server.fd = accept(listener.fd, nullptr, nullptr);
    const int one = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{5, 0};  // a read that never gets data fails instead of hanging
    setsockopt(server.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  bool ok() const { return client.fd >= 0 && server.fd >= 0; }
  bool server_has_data() const {
    pollfd p{server.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

TEST(TcpHold, WritesWhileHeldLeaveTogetherWhenLetGo) {
  Loopback l;
  ASSERT_TRUE(l.ok()) << std::strerror(errno);
  ASSERT_EQ(platform::set_tcp_hold(l.client.fd, true), 0);
  for (const char* part : {"damage;", "video;", "cursor"}) ASSERT_GT(send(l.client.fd, part, std::strlen(part), 0), 0);
  EXPECT_FALSE(l.server_has_data());  // held back, Nagle off or not
  ASSERT_EQ(platform::set_tcp_hold(l.client.fd, false), 0);
  char buf[64];
  const ssize_t n = recv(l.server.fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << std::strerror(errno);
  EXPECT_EQ(std::string(buf, size_t(n)), "damage;video;cursor");  // one segment, one read

  // Not held: a write leaves at once.
  ASSERT_GT(send(l.client.fd, "x", 1, 0), 0);
  EXPECT_EQ(recv(l.server.fd, buf, sizeof buf, 0), 1);
}

TEST(TcpHold, WhatIsNoTcpSocketIsAnError) {
  EXPECT_EQ(platform::set_tcp_hold(-1, true), EBADF);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(platform::set_tcp_hold(p[0], true), ENOTSOCK);
  close(p[0]);
  close(p[1]);
}

}  // namespace
