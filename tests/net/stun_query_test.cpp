/*
 * Runs the NAT report against STUN responders on loopback and checks the text it returns. Each
 * test sets the process-wide server list, runs the report with a short time limit and looks for
 * the expected lines. The verdict depends on whether the answering servers saw the same external
 * address, so one test uses a real server and another uses responders that claim different
 * addresses.
 */
#include "net/stun_query.hpp"
#include "net/stun.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "relay/stun_server.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

using namespace std::chrono_literals;

// A UDP responder on loopback that claims a fixed public address, and sends a
// foreign datagram first (another transaction id) that the client must ignore.
class LyingStun {
 public:
  // The thread starts last because its loop reads fd_, which has to be bound by then.
  explicit LyingStun(p2p::Ipv4Address claim) : claim_(claim) {
    auto bound = testsupport::bind_loopback(SOCK_DGRAM);
    fd_ = bound.fd;
    port_ = bound.port;
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop notice a stop request even when no datagram arrives.
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buf[512];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A STUN header is 20 bytes, and the transaction id is its last 12, bytes 8 to 19.
        if (n < 20) continue;
        p2p::TransactionId id;
        std::copy(buf + 8, buf + 20, id.begin());
        auto other = id;
        other[0] ^= 0xFF;
        auto wrong = p2p::stun_binding_response(other, {{1, 1, 1, 1}, 1});
        sendto(fd_, wrong.data(), wrong.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        auto ans = p2p::stun_binding_response(id, claim_);
        sendto(fd_, ans.data(), ans.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The thread is joined before the socket is closed, so the loop cannot use a descriptor that is
  // gone or reused.
  ~LyingStun() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string entry() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  p2p::Ipv4Address claim_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// A loopback port where nothing answers.
std::string silent_entry() {
  return "127.0.0.1:" + std::to_string(testsupport::free_loopback_port(SOCK_DGRAM));
}

// Clears the list in a destructor so that it also happens when a failed ASSERT leaves the test
// early.
struct ServersGuard {
  ~ServersGuard() { p2p::set_stun_servers({}); }
};

TEST(NatReport, SameAddressForAllTargets) {
  ServersGuard g;
  auto real = relay::StunServer::start("127.0.0.1:0");
  ASSERT_TRUE(real);
  std::string server = "127.0.0.1:" + std::to_string((*real)->port());
  // The real server is listed twice, so two answers can be compared. The IPv6 and silent entries
  // must not spoil the verdict.
  p2p::set_stun_servers({server, "[::1]:3478", silent_entry(), server});
  auto report = p2p::run_nat_report(100ms);
  EXPECT_NE(report.find("UDP-Port: "), std::string::npos) << report;
  EXPECT_NE(report.find("[::1]:3478                   -> no IPv4 for [::1]:3478\n"), std::string::npos) << report;
  EXPECT_NE(report.find(" -> oeffentlich 127.0.0.1:"), std::string::npos) << report;
  EXPECT_NE(report.find("NAT behavior: same external address for all targets - hole punching possible\n"),
            std::string::npos)
      << report;
}

TEST(NatReport, SymmetricVerdictListsEveryAddress) {
  ServersGuard g;
  // Same IP but ports 1000 and 2000: a different port alone is enough for the symmetric verdict.
  LyingStun a({{198, 51, 100, 1}, 1000}), b({{198, 51, 100, 1}, 2000});
  p2p::set_stun_servers({a.entry(), b.entry()});
  auto report = p2p::run_nat_report(500ms);
  EXPECT_NE(report.find("oeffentlich 198.51.100.1:1000"), std::string::npos) << report;
  EXPECT_NE(report.find("NAT behavior: symmetric ([198.51.100.1:1000, 198.51.100.1:2000]) - direct path unlikely, "
                        "relay stays\n"),
            std::string::npos)
      << report;
}

TEST(NatReport, NothingReachable) {
  ServersGuard g;
  p2p::set_stun_servers({silent_entry(), "nonsense"});
  auto report = p2p::run_nat_report(50ms);
  EXPECT_NE(report.find("no STUN reachable - direct path cannot be determined\n"), std::string::npos) << report;
  // Without an answer there must be no verdict line at all.
  EXPECT_EQ(report.find("NAT behavior"), std::string::npos);
}

}  // namespace
