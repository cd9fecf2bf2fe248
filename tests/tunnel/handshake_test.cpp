/*
 * Checks both ends of the tunnel handshake and the port list that follows it, byte by byte over a
 * socket pair. The agent sends an 8-byte hello with its lowest and highest version; the gateway
 * replies with a 7-byte answer holding a status and the chosen version, and from version 2 on with
 * a list of ports. The tests also count what is left unread, because the multiplexer uses the same
 * stream next and must find its first byte in place.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/tunnel/socket_stream.hpp"
#include "tunnel/proto/handshake.hpp"

namespace {

using ports::PortEntry;
using tunneltest::FdStream;
using tunneltest::Pair;

base::Bytes cat(std::initializer_list<base::ByteView> parts) {
  base::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Turns a result into text, "(ok)" on success, so that an unexpected success shows up as a plain
// mismatch.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().text(); }

TEST(TunnelHandshake, AgentSideAgainstScriptedGateway) {
  const auto ok2 = handshake::encode_answer(0, 2);
  const std::vector<PortEntry> two{{5, 22}, {6, 22}};
  std::vector<PortEntry> full;
  // 512 entries is the longest list allowed: ids 1 to 512 with target ports 1001 to 1512.
  for (uint16_t i = 1; i <= 512; ++i) full.push_back({i, static_cast<uint16_t>(1000 + i)});
  const base::Bytes mux_bytes{0, 0, 0, 1};  // the multiplexer's first bytes stay on the stream
  // Writes the wire form by hand and not through ports::encode, so a mistake in the encoder cannot
  // hide one in the reader. A two-byte count comes first, then four bytes per entry, high byte
  // first: {5, 22} becomes 00 05 00 16.
  auto list_bytes = [](std::vector<PortEntry> l) {
    base::Bytes b(2 + 4 * l.size());
    b[0] = static_cast<uint8_t>(l.size() >> 8);
    b[1] = static_cast<uint8_t>(l.size());
    for (std::size_t i = 0; i < l.size(); ++i) {
      b[2 + 4 * i] = static_cast<uint8_t>(l[i].port_id >> 8);
      b[3 + 4 * i] = static_cast<uint8_t>(l[i].port_id);
      b[4 + 4 * i] = static_cast<uint8_t>(l[i].target_port >> 8);
      b[5 + 4 * i] = static_cast<uint8_t>(l[i].target_port);
    }
    return b;
  };
  auto bad_magic = ok2;
  bad_magic[0] = 'X';
  // The count 0x0201 is 513, one over the limit, followed by a single entry. That entry's four
  // bytes must stay unread.
  const base::Bytes count513{0x02, 0x01, 0, 1, 0, 22};

  struct Case {
    const char* name;
    base::Bytes script;
    std::string error;  // empty: accepted
    // Bytes of the script that client() must leave on the stream. A refused answer followed by a
    // list of two leaves 2 + 2 * 4 = 10.
    std::size_t unread;
    // No value means that no list was sent, as in version 1; an empty vector means a list with
    // zero entries. The two must stay distinct.
    std::optional<std::vector<PortEntry>> ports{};
    uint16_t min = 2, max = 2;
  };
  const std::vector<Case> cases = {
      {"empty list", cat({ok2, list_bytes({}), mux_bytes}), "", 4, std::vector<PortEntry>{}},
      {"repeated target ports", cat({ok2, list_bytes(two), mux_bytes}), "", 4, two},
      {"512 entries", cat({ok2, list_bytes(full)}), "", 0, full},
      {"version 1 has no list", cat({handshake::encode_answer(0, 1), mux_bytes}), "", 4, std::nullopt, 1, 2},
      {"version above range", cat({handshake::encode_answer(0, 3), list_bytes(two)}),
       "handshake: gateway chose version 3 outside 2..=2", 10},
      {"version below range", cat({handshake::encode_answer(0, 1)}), "handshake: gateway chose version 1 outside 2..=2",
       0},
      {"unsupported", cat({handshake::encode_answer(1, 1), list_bytes(two)}),
       "handshake: gateway does not support versions 2..=2 (gateway max 1)", 10},
      {"disabled", cat({handshake::encode_answer(2, 2), list_bytes(two)}), "handshake: device disabled on gateway", 10},
      {"unknown status", cat({handshake::encode_answer(7, 2)}), "handshake: unknown status 7", 0},
      {"status 255", cat({handshake::encode_answer(255, 2)}), "handshake: unknown status 255", 0},
      {"bad magic with status 0", cat({bad_magic, list_bytes(two)}), "handshake: bad magic from gateway", 10},
      {"count 513 reads no entry", cat({ok2, count513}), "port list too long (513)", 4},
      {"port_id twice", cat({ok2, list_bytes({{5, 22}, {5, 80}})}), "port list: port_id 5 twice", 0},
      {"port_id 0", cat({ok2, list_bytes({{0, 22}})}), "port list: port_id/target_port 0", 0},
      {"target_port 0", cat({ok2, list_bytes({{7, 0}})}), "port list: port_id/target_port 0", 0},
      {"first bad entry decides", cat({ok2, list_bytes({{3, 0}, {4, 1}, {4, 2}})}), "port list: port_id/target_port 0",
       0},
      {"short answer", base::Bytes{'O', 'D', 'T', 'P', 0}, "read: end of stream", 0},
      {"list cut short", cat({ok2, base::Bytes{0, 2, 0, 5, 0, 22}}), "read: end of stream", 0},
      {"count cut short", cat({ok2, base::Bytes{0}}), "read: end of stream", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The whole script is written before the client starts, so one thread can play both sides.
    p.gateway_sends(c.script);
    FdStream agent(p.fd[0]);
    auto r = handshake::client(agent, c.min, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << err(r);
      EXPECT_EQ(r->version, c.ports ? 2 : 1);
      EXPECT_EQ(r->ports, c.ports);
    } else {
      EXPECT_EQ(err(r), c.error);
    }
    EXPECT_EQ(p.unread(), c.unread);
    // The hello the gateway received.
    FdStream g(p.fd[1]);
    std::array<uint8_t, 8> hello{};
    // Checked for refusals as well: the hello goes out before the answer is judged, so it must be
    // right in every case.
    ASSERT_TRUE(g.read_exact(hello));
    const std::array<uint8_t, 8> want{'O', 'D', 'T', 'P', 0, static_cast<uint8_t>(c.min), 0,
                                      static_cast<uint8_t>(c.max)};
    EXPECT_EQ(hello, want);
  }
}

TEST(TunnelHandshake, GatewaySideReadsHelloAndAnswers) {
  {
    Pair p;
    FdStream agent(p.fd[0]);
    ASSERT_TRUE(agent.write_all(handshake::encode_hello(2, 3)));
    FdStream g(p.fd[1]);
    auto h = handshake::read_hello(g);
    ASSERT_TRUE(h) << err(h);
    EXPECT_EQ(h->min_version, 2);
    EXPECT_EQ(h->max_version, 3);
    const std::vector<PortEntry> list{{9, 8080}};
    ASSERT_TRUE(g.write_all(handshake::encode_answer(0, 2)));
    ASSERT_TRUE(g.write_all(ports::encode(list)));
    // Takes exactly the 7 answer bytes off the stream, so that read_list starts at the count.
    std::array<uint8_t, 7> a{};
    ASSERT_TRUE(agent.read_exact(a));
    auto got = ports::read_list(agent);
    ASSERT_TRUE(got) << err(got);
    EXPECT_EQ(*got, list);
  }
  Pair p;
  // These are 8 bytes, the length of a hello, so the refusal comes from the wrong magic and not
  // from a short read.
  p.gateway_sends(base::as_bytes("HTTP/1.1"));
  FdStream s(p.fd[0]);
  EXPECT_EQ(err(handshake::read_hello(s)), "handshake: bad magic from agent");
}

TEST(TunnelPortList, DecodeAndValidateRules) {
  // Two entries need 8 bytes. The byte count must match exactly, so 7 is refused here, and so are
  // 4 bytes for no entries below.
  EXPECT_EQ(err(ports::decode(2, base::Bytes(7))), "port list: 7 bytes for 2 entries");
  EXPECT_EQ(err(ports::decode(0, base::Bytes(4))), "port list: 4 bytes for 0 entries");
  // High byte first: 0x0102 is id 258 and 0x1f90 is port 8080.
  auto one = ports::decode(1, base::Bytes{0x01, 0x02, 0x1f, 0x90});
  ASSERT_TRUE(one) << err(one);
  EXPECT_EQ(*one, (std::vector<PortEntry>{{0x0102, 8080}}));
  std::vector<PortEntry> big;
  // The ids are unique and nothing is 0, so length is the only rule this list can break; dropping
  // one entry makes it valid.
  for (uint16_t i = 1; i <= 513; ++i) big.push_back({i, i});
  EXPECT_EQ(err(ports::validate(big)), "port list too long (513 > 512)");
  big.pop_back();
  EXPECT_TRUE(ports::validate(big));
  auto wire = ports::encode(big);
  ASSERT_EQ(wire.size(), 2u + 512 * 4);
  // decode() gets the count as an argument, so the two count bytes at the front are skipped.
  auto back = ports::decode(512, base::ByteView(wire).subspan(2));
  ASSERT_TRUE(back) << err(back);
  EXPECT_EQ(*back, big);
}

}  // namespace
