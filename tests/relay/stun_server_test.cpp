/*
 * Checks the STUN answering code at two levels. First stun_answer is called directly with a valid
 * Binding request and with damaged copies of it; then a StunServer on a loopback port gets real
 * datagrams and its counters are compared. Both use one transaction ID, which an answer must
 * repeat to match its request.
 */
#include "relay/stun_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/stun.hpp"

namespace {

const p2p::TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

TEST(StunAnswer, OnlyBindingRequestsAreAnswered) {
  auto req = p2p::stun_binding_request(id);
  auto ans = relay::stun_answer(req, {127, 0, 0, 1}, 5555).value();
  ASSERT_TRUE(p2p::stun_answer_matches(ans, id));
  EXPECT_EQ(p2p::stun_mapped_address(ans)->text(), "127.0.0.1:5555");

  auto response = ans;  // an answer is not a request
  EXPECT_FALSE(relay::stun_answer(response, {127, 0, 0, 1}, 1));
  auto no_cookie = req;
  // Byte 4 is the first byte of the magic cookie.
  no_cookie[4] = 0;
  EXPECT_FALSE(relay::stun_answer(no_cookie, {127, 0, 0, 1}, 1));
  auto long_claim = req;
  long_claim[3] = 8;  // says 8 bytes of attributes, holds none
  EXPECT_FALSE(relay::stun_answer(long_claim, {127, 0, 0, 1}, 1));
  // A STUN header is 20 bytes, so 19 is one too few.
  EXPECT_FALSE(relay::stun_answer(std::span(req.data(), 19), {127, 0, 0, 1}, 1));
}

TEST(StunServer, AnswersOverLoopbackAndSurvivesGarbage) {
  auto server = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*server)->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sent before the request, so the answer shows that the server carried on after it.
  uint8_t junk[3] = {1, 2, 3};
  sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto req = p2p::stun_binding_request(id);
  sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  uint8_t buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  std::span<const uint8_t> ans(buf, size_t(n));
  ASSERT_TRUE(p2p::stun_answer_matches(ans, id));
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len);
  EXPECT_EQ(p2p::stun_mapped_address(ans)->port, ntohs(mine.sin_port));
  close(fd);
  // One datagram of each sort was sent.
  EXPECT_EQ((*server)->answered(), 1u);
  EXPECT_EQ((*server)->dropped(), 1u);

  // Refused in turn: no port, a host that is not an address, and a port above 65535.
  EXPECT_FALSE(relay::StunServer::start("127.0.0.1"));
  EXPECT_FALSE(relay::StunServer::start("nohost:1"));
  EXPECT_FALSE(relay::StunServer::start("127.0.0.1:99999"));
}

}  // namespace
