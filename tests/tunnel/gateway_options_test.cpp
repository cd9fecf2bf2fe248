// od-relay's tunnel gateway options: what --gateway and --tunnel-expose accept,
// and the clear errors for what they do not.
#include <gtest/gtest.h>

#include "relay/tunnel_gateway.hpp"

namespace {

TEST(TunnelGatewayOptions, ExposeValuesAreCheckedOneByOne) {
  struct Case {
    std::string value, err;  // err empty: accepted
  };
  // Listen port 0 is accepted but port id 0 is not; ids run from 1 to 65535. IPv6 addresses need
  // brackets, and localhost is the one host name taken here, since host.example is refused.
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:0=123456789:1", ""},
           {"[::1]:8080=42:65535", ""},
           {"localhost:80=42:7", ""},
           {"127.0.0.1:80", "--tunnel-expose wants LISTEN=DEVICE:PORT_ID, got 127.0.0.1:80"},
           {"127.0.0.1:80=42", "--tunnel-expose wants LISTEN=DEVICE:PORT_ID, got 127.0.0.1:80=42"},
           {"127.0.0.1:80=4x2:1", "--tunnel-expose: device id must be digits, got 4x2"},
           {"127.0.0.1:80=42:0", "--tunnel-expose: port id must be 1..65535 in 127.0.0.1:80=42:0"},
           {"127.0.0.1:80=42:70000", "--tunnel-expose: port id must be 1..65535 in 127.0.0.1:80=42:70000"},
           {"host.example:80=42:1", "--tunnel-expose: not an IP address: host.example"},
           {"127.0.0.1:99999=42:1", "--tunnel-expose: bad port in 127.0.0.1:99999"},
       }) {
    auto e = relay::parse_expose(c.value);
    // Success is mapped to the empty string, so one comparison checks both accepted and refused
    // values.
    EXPECT_EQ(e ? std::string() : e.error().text(), c.err) << c.value;
  }
  auto e = relay::parse_expose("127.0.0.1:9=42:7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->listen, "127.0.0.1:9");
  EXPECT_EQ(e->device, "42");
  EXPECT_EQ(e->port_id, 7);
}

// The options are removed from argc and argv in place, so that later parsing sees only the rest.
// Nine arguments less two flags with their values leave five, and "--data" moves from index 7 to
// 3.
TEST(TunnelGatewayOptions, TakenOutOfTheCommandLine) {
  std::vector<std::string> args = {"od-relay", "--listen", "127.0.0.1:0", "--gateway", "127.0.0.1:0",
                                   "--tunnel-expose", "127.0.0.1:0=42:1", "--data", "d"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must therefore stay alive and unchanged
  // while argv is in use.
  for (auto& a : args) argv.push_back(a.data());
  // Ends the array with a null as main's argv does; argc is taken from `args` and does not count
  // it.
  argv.push_back(nullptr);
  int argc = int(args.size());
  auto o = relay::take_gateway_options(argc, argv.data());
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->listen.value_or(""), "127.0.0.1:0");
  ASSERT_EQ(o->exposes.size(), 1u);
  ASSERT_EQ(argc, 5);
  EXPECT_EQ(std::string(argv[3]), "--data");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"od-relay", "--tunnel-expose", "127.0.0.1:0=42:1"}, "--tunnel-expose needs --gateway"},
           {{"od-relay", "--gateway"}, "--gateway needs a value"},
           {{"od-relay", "--gateway", "nowhere"}, "--gateway wants HOST:PORT, got nowhere"},
       }) {
    // The case is const, and argv needs writable characters, so each round works on its own copy.
    auto a = c.args;
    std::vector<char*> v;
    for (auto& s : a) v.push_back(s.data());
    v.push_back(nullptr);
    int n = int(a.size());
    auto r = relay::take_gateway_options(n, v.data());
    EXPECT_EQ(r ? std::string("(ok)") : r.error().text(), c.err);
  }
}

}  // namespace
