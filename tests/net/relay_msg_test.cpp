/*
 * Checks the relay's JSON messages in both directions and the rules for relay URLs. Message values
 * are built into text that must match byte for byte, and that text is parsed back to the same
 * kind. The parser is then fed incomplete, mistyped and malformed input to separate fields that
 * fall back to a default from input that is dropped whole. The URL tests cover two separate steps:
 * whether a scheme is allowed, which depends on an environment variable, and how a URL splits into
 * TLS flag, host, port and target.
 */
#include "net/relay_msg.hpp"

#include <gtest/gtest.h>

#include "net/relay_url.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace net;

// Holds no character that JSON escapes, so the expected texts below can splice it in unchanged.
const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RelayMsgBuild, WireTextsAreByteExact) {
  struct Case {
    RelayMsg msg;
    std::string wire;
  };
  // Key order is part of what is compared. host_register and a connect without a token put "t"
  // first, while the other rows have their keys in alphabetical order. Optional fields that are
  // not set leave no key behind, but empty strings inside a viewer are still written. The connect
  // rows also show clean-up: "123 456-789" becomes "123456789", a blank token is left out, and "
  // tok+/ " is trimmed to "tok+/".
  const Case cases[] = {
      {HostRegister{kSecret, "Buero PC", {"corvo_auto", "multi"}},
       R"({"t":"host_register","secret":")" + kSecret + R"(","name":"Buero PC","caps":["corvo_auto","multi"]})"},
      {HostRegister{kSecret, "x", {"corvo_auto"}},
       R"({"t":"host_register","secret":")" + kSecret + R"(","name":"x","caps":["corvo_auto"]})"},
      {Connect{"123 456-789", std::nullopt, std::nullopt}, R"({"t":"connect","id":"123456789"})"},
      {Connect{"123456789", "  ", std::nullopt}, R"({"t":"connect","id":"123456789"})"},
      {Connect{"123456789", " tok+/ ", std::nullopt},
       R"({"client":"app","id":"123456789","t":"connect","token":"tok+/"})"},
      {Bye{}, R"({"t":"bye"})"},
      {Bye{"host_ended"}, R"({"reason":"host_ended","t":"bye"})"},
      {SessionRefuse{"s1", "max_sessions"}, R"({"reason":"max_sessions","sid":"s1","t":"session_refuse"})"},
      {HostAttach{kSecret, "s1"}, R"({"secret":")" + kSecret + R"(","sid":"s1","t":"host_attach"})"},
      {SessionInfo{"remote", "Anna \"A\""}, R"({"kind":"remote","name":"Anna \"A\"","t":"session_info"})"},
      {Registered{"123456789"}, R"({"id":"123456789","t":"registered"})"},
      {Policy{true, false, true}, R"({"auto_allow":true,"indicator":false,"no_confirm":true,"t":"policy"})"},
      {Incoming{"s1", true, std::nullopt, "127.0.0.1", std::nullopt},
       R"({"client_ip":"127.0.0.1","sid":"s1","t":"incoming","tunnel":true})"},
      {Incoming{"s1", false, ViewerInfo{true, "Ann", "", "", 7}, std::nullopt, "1.2.3.4"},
       R"({"from":"1.2.3.4","sid":"s1","t":"incoming","viewer":{"email":"","name":"Ann","org":7,"org_name":"","verified":true}})"},
      {Replaced{}, R"({"t":"replaced"})"},
      {TunnelCheck{}, R"({"t":"tunnel_check"})"},
      {PeerGone{}, R"({"t":"peer_gone"})"},
      {PeerGone{"x"}, R"({"reason":"x","t":"peer_gone"})"},
      {ErrorMsg{"busy", "max_sessions"}, R"({"msg":"busy","reason":"max_sessions","t":"error"})"},
      {Attached{}, R"({"t":"attached"})"},
      {Paired{}, R"({"t":"paired"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_relay_msg(c.msg), c.wire);
    // Every built text parses back to the same kind.
    auto back = parse_relay_msg(c.wire);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(back) << c.wire;
    EXPECT_EQ(relay_kind(*back), relay_kind(c.msg));
  }
  // With false as the last argument, caps holds corvo_auto alone, without the "multi" seen in the
  // first row above.
  EXPECT_EQ(host_register_text(kSecret, "PC", false),
            R"({"t":"host_register","secret":")" + kSecret + R"(","name":"PC","caps":["corvo_auto"]})");
  // An empty token string gives the same form as a Connect whose token is not set.
  EXPECT_EQ(connect_text("987654321", ""), R"({"t":"connect","id":"987654321"})");
}

TEST(RelayMsgBuild, TemplateValuesThatNeedEscapingStayValidJson) {
  // The quote, the line break and the backslash would each end or corrupt a JSON string if pasted
  // in raw, so the values only survive the round trip when they are escaped.
  std::string text = build_relay_msg(HostRegister{"a\"b", "line\nbreak\\", {"corvo_auto"}});
  auto back = parse_relay_msg(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(std::get<HostRegister>(*back).secret, "a\"b");
  EXPECT_EQ(std::get<HostRegister>(*back).name, "line\nbreak\\");
  // Bad UTF-8 from a caller cannot break the text either.
  EXPECT_TRUE(parse_relay_msg(build_relay_msg(SessionInfo{"remote", "\xff"})));
}

TEST(RelayMsgParse, FieldsAreReadByNameWithTheCatalogueDefaults) {
  // A number where text is expected is not converted: id falls back to empty, yet the message is
  // still accepted. The unknown key "extra" is ignored.
  auto r = parse_relay_msg(R"({"id":123456789,"t":"registered","extra":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Registered>(*r).id, "");

  // The defaults differ by field: a missing indicator reads as true, a missing no_confirm as
  // false.
  auto p = parse_relay_msg(R"({"t":"policy","auto_allow":false})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(std::get<Policy>(*p).auto_allow);
  EXPECT_TRUE(std::get<Policy>(*p).indicator);
  EXPECT_FALSE(std::get<Policy>(*p).no_confirm);

  // Fields of the wrong type fall back one by one: sid 5 becomes empty and tunnel "yes" becomes
  // false, while the well-formed fields beside them are kept.
  auto in = parse_relay_msg(R"({"t":"incoming","sid":5,"tunnel":"yes","from":"9.9.9.9",
      "viewer":{"verified":true,"name":"N","org":3,"org_name":"O"}})");
  ASSERT_TRUE(in);
  const auto& i = std::get<Incoming>(*in);
  EXPECT_EQ(i.sid, "");
  EXPECT_FALSE(i.tunnel);
  EXPECT_EQ(i.from, "9.9.9.9");
  EXPECT_FALSE(i.client_ip);
  ASSERT_TRUE(i.viewer);
  EXPECT_TRUE(i.viewer->verified);
  EXPECT_EQ(i.viewer->org, 3);

  auto e = parse_relay_msg(R"({"t":"error"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<ErrorMsg>(*e).msg, "?");
}

TEST(RelayMsgParse, AnythingElseIsDropped) {
  // Well-formed JSON with a known kind, so the 100 nested arrays are the only reason left to
  // refuse it.
  const std::string deep = R"({"t":"paired","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  // A mistyped auto_allow drops the whole policy, unlike the mistyped tunnel above, which only
  // falls back to false. The last entry is valid JSON too, but its padding alone is kMaxRelayText
  // long, so the whole text exceeds that limit.
  for (std::string bad : {std::string("not json"), std::string(""), std::string("[]"), std::string("\"t\""),
                          std::string(R"({"t":7})"), std::string(R"({"t":"nonsense"})"), std::string(R"({"x":"paired"})"),
                          std::string(R"({"t":"policy","auto_allow":"true"})"), std::string(R"({"t":"paired"} x)"),
                          deep, std::string(R"({"t":"paired","pad":")") + std::string(kMaxRelayText, 'p') + "\"}"})
    EXPECT_FALSE(parse_relay_msg(bad)) << bad.substr(0, 60);
}

TEST(RelayScheme, PlainWsNeedsTheSwitchSetToExactlyOne) {
  using testing_relay::ScopedEnv;
  const std::string refused = "relay WS://h/vn/ws is plain ws:// -- use wss:// or set VN_ALLOW_INSECURE_RELAY=1";
  // A null pointer stands for the variable being unset. The other values are near misses: only the
  // exact text "1" opens the switch, so "01" and " 1" do not.
  for (const char* v : {static_cast<const char*>(nullptr), "true", "01", "", " 1"}) {
    ScopedEnv env("VN_ALLOW_INSECURE_RELAY", v);
    for (const char* url : {"ws://h/vn/ws", "WS://h/vn/ws", "Ws://h/vn/ws"}) {
      auto st = check_relay_scheme(url);
      ASSERT_FALSE(st) << url << " with " << (v ? v : "(unset)");
      EXPECT_NE(st.error().text().find("is plain ws://"), std::string::npos);
    }
    // The refusal quotes the URL as it was given, with the scheme's capitals kept.
    EXPECT_EQ(check_relay_scheme("WS://h/vn/ws").error().text(), refused);
    EXPECT_TRUE(check_relay_scheme("wss://h/vn/ws"));
  }
  ScopedEnv on("VN_ALLOW_INSECURE_RELAY", "1");
  EXPECT_TRUE(check_relay_scheme("WS://h/vn/ws"));
}

// A missing port comes from the scheme, 443 for wss and 80 for ws, and a missing path becomes "/".
// IPv6 hosts lose their brackets, and the query stays in the target.
TEST(RelayScheme, UrlsGiveHostPortAndTarget) {
  auto a = parse_relay_url("wss://relay.example/vn/ws");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->tls);
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->target, "/vn/ws");
  auto b = parse_relay_url("WS://127.0.0.1:8080");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->tls);
  EXPECT_EQ(b->port, 8080);
  EXPECT_EQ(b->target, "/");
  auto c = parse_relay_url("ws://[::1]/x?y=1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, 80);
  EXPECT_EQ(c->target, "/x?y=1");
  // In order: a foreign scheme, no scheme, an empty host, port 0, a port above 65535, a port that
  // is not a number, and user info before the host.
  for (const char* bad : {"https://h/vn/ws", "h/vn/ws", "wss://:443/", "wss://h:0/", "wss://h:70000/", "wss://h:x/",
                          "wss://user@h/"})
    EXPECT_FALSE(parse_relay_url(bad)) << bad;
}

}  // namespace
