/*
 * Checks how stream::read_request handles the first bytes of a gateway's stream, over real socket
 * pairs so that an end of stream and leftover bytes can be observed. The table test writes a whole
 * script first, lets the agent parse it, then compares the result, what is still unread and what
 * was answered. The second test keeps the gateway's side open to see the agent end its own.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/tunnel/socket_stream.hpp"
#include "tunnel/proto/stream_request.hpp"

namespace {

using ports::PortEntry;
using tunneltest::FdStream;
using tunneltest::Pair;

std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

TEST(TunnelStreamRequest, KindsRepliesAndWhatStaysUnread) {
  struct Case {
    const char* name;
    base::Bytes script;  // what the gateway writes, then it closes its side
    std::string error;   // empty: accepted
    base::Bytes wrote;   // what the agent answered
    std::size_t unread = 0;
    uint8_t kind = 0;
    uint16_t port_id = 0;
    std::vector<PortEntry> list{};
  };
  // A script starts with a kind byte and a big-endian 16-bit value: 1, 0x01, 0x02 gives kind 1 and
  // port_id 258, leaving "GET" unread. For kind 3 the value is an entry count, so 0x02, 0x01 is
  // 513, refused with its 4 entry bytes untouched.
  const std::vector<Case> cases = {
      {"ping ignores the value field", {2, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8}, "", {2, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 2},
      {"open keeps the connection bytes", {1, 0x01, 0x02, 'G', 'E', 'T'}, "", {}, 3, 1, 258},
      {"ports list", {3, 0, 2, 0, 5, 0, 22, 0, 6, 0, 22}, "", {}, 0, 3, 0, {{5, 22}, {6, 22}}},
      {"ports empty list", {3, 0, 0}, "", {}, 0, 3},
      {"unknown kind 7", {7, 0, 1}, "unknown stream kind 7", {3}},
      {"unknown kind 0", {0, 0, 0}, "unknown stream kind 0", {3}},
      {"count 513 reads no entry", {3, 0x02, 0x01, 0, 5, 0, 22}, "port list too long (513)", {3}, 4},
      {"duplicate port_id", {3, 0, 2, 0, 5, 0, 22, 0, 5, 0, 80}, "port list: port_id 5 twice", {3}},
      {"zero target", {3, 0, 1, 0, 7, 0, 0}, "port list: port_id/target_port 0", {3}},
      {"header cut short", {1, 0}, "read: end of stream", {}},
      {"ping payload cut short", {2, 0, 0, 1, 2, 3, 4, 5}, "read: end of stream", {}},
      {"list cut short", {3, 0, 2, 0, 5, 0, 22}, "read: end of stream", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.gateway_sends(c.script);
    FdStream agent(p.fd[0]);
    auto r = stream::read_request(agent);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << err(r);
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->port_id, c.port_id);
      EXPECT_EQ(r->list, c.list);
    } else {
      EXPECT_EQ(err(r), c.error);
    }
    // Reads up to the end of stream, so it would block had gateway_sends not shut the gateway's
    // sending side.
    EXPECT_EQ(p.unread(), c.unread);
    EXPECT_EQ(p.agent_wrote(), c.wrote);
  }
}

TEST(TunnelStreamRequest, PingClosesTheAgentsSideAndReplyIsOneByte) {
  Pair p;
  FdStream gw(p.fd[1]);
  ASSERT_TRUE(gw.write_all(base::Bytes{2, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9}));
  FdStream agent(p.fd[0]);
  ASSERT_TRUE(stream::read_request(agent));
  // The gateway's side is still open, yet the agent's answer ends with an end of stream.
  std::array<uint8_t, 9> answer{};
  ASSERT_TRUE(gw.read_exact(answer));
  std::array<uint8_t, 1> more{};
  EXPECT_EQ(err(gw.read_exact(more)), "read: end of stream");

  Pair q;
  FdStream a2(q.fd[0]);
  ASSERT_TRUE(stream::reply_status(a2, stream::reply::ConnectFailed));
  // agent_wrote shuts the agent's side itself, so this checks the byte sent, not a close.
  EXPECT_EQ(q.agent_wrote(), (base::Bytes{2}));
}

}  // namespace
