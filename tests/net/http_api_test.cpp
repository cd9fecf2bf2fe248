// The relay HTTP API client against od-relay's health and echo calls.
#include "net/http_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/json.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/loopback_ports.hpp"

namespace {

using namespace testing_relay;
using nlohmann::json;
using namespace std::chrono_literals;

// Uses EXPECT, not ASSERT, so a failed call is recorded and the test runs on with a null json, on
// which a key lookup gives null and the caller's comparisons fail too. The false argument keeps
// the parser from throwing on a body that isn't JSON.
json body_of(const Result<account::Reply>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  if (!r) return json();
  EXPECT_EQ(r->status, 200) << r->body;
  return json::parse(r->body, nullptr, false);
}

// Member order matters: the switch is in the environment before the relay starts and outlives it.
// Bob's token holds '+' and '/', which would change meaning in a query string unless encoded.
class HttpPlain : public ::testing::Test {
 protected:
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  RelayProcess relay_{{"--insecure", "--token", "alice:tok-1", "--token", "bob:a+b/c~"}};
};

TEST_F(HttpPlain, HealthAndEchoWithTheTokenInTheHeader) {
  auto h = account::send_request(relay_.http_base() + "/health", std::nullopt, std::nullopt);
  EXPECT_EQ(body_of(h)["ok"], true);

  // The leading slashes must not reach the relay, which sees /vn/echo. Passing a body makes the
  // call a POST; nullopt, as in the second call below, makes it a GET.
  auto post = account::relay_api_call(relay_.ws_url(), "//echo", "tok-1", R"({"x":1})");
  json j = body_of(post);
  EXPECT_EQ(j["auth"], "header");
  EXPECT_EQ(j["user"], "alice");
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["path"], "/vn/echo");
  EXPECT_EQ(j["body"], R"({"x":1})");

  json g = body_of(account::relay_api_call(relay_.ws_url(), "echo", "a+b/c~", std::nullopt));
  EXPECT_EQ(g["method"], "GET");
  EXPECT_EQ(g["user"], "bob");
}

TEST_F(HttpPlain, ErrorStatusesComeBackWithoutBodyAndNoQueryRetryOverPlainHttp) {
  // An HTTP error status is still a successful Result, so callers must check status as well. Only
  // failures to get a usable reply come back as an error.
  auto bad = account::relay_api_call(relay_.ws_url(), "echo", "wrong", std::nullopt);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 401);
  EXPECT_EQ(bad->body, "");
  // The old query form would take the token, but never over plain HTTP.
  auto legacy = account::relay_api_call(relay_.ws_url(), "echo-legacy", "tok-1", std::nullopt);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->status, 401);
  auto missing = account::post_json(relay_.http_base() + "/nothing", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
}

TEST_F(HttpPlain, RepliesOverTheCapAreUnreadable) {
  // Echo repeats the body inside its JSON, so a 12 MiB request forces a reply above the limit. The
  // request itself goes through; it is reading the reply that fails.
  std::string big(12u << 20, 'a');
  auto r = account::relay_api_call(relay_.ws_url(), "echo", "tok-1", big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("Antwort unlesbar: ")) << r.error().text();
  // Just under the cap still arrives.
  std::string fits((10u << 20) - 200, 'b');
  // The 200 bytes held back leave room for the JSON fields around the echoed body: 10,485,760 -
  // 200 = 10,485,560 letters, so the whole reply stays below 10 MiB.
  auto ok = account::relay_api_call(relay_.ws_url(), "echo", "tok-1", fits);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HttpPlain, PlainRelayNeedsTheSwitchAndTokensCannotForgeHeaders) {
  {
    ScopedEnv off("VN_ALLOW_INSECURE_RELAY", "yes");
    // Only the scheme's letters are replaced, so this also shows that an upper-case WS is
    // recognised as plain text. A switch value of "yes" does not count as on.
    auto r = account::relay_api_call("WS" + relay_.ws_url().substr(2), "health", "", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("is plain ws://"), std::string::npos);
  }
  // A line break inside the token would end its header line and start a new one, so the call has
  // to fail. The error text must not repeat the token either.
  auto r = account::relay_api_call(relay_.ws_url(), "echo", "tok-1\r\nx-evil: 1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("tok-1"), std::string::npos);
}

TEST(HttpFailures, PlainHttpNeedsTheSwitch) {
  ScopedEnv off("VN_ALLOW_INSECURE_RELAY", nullptr);
  auto r = account::post_json("HTTP://127.0.0.1:1/vn/x", "{}");
  ASSERT_FALSE(r);
  // The whole text is compared because a failed connection has the same prefix; only the rest
  // shows that the scheme was the reason.
  EXPECT_EQ(r.error().text(), "nicht erreichbar: plain http:// -- use https:// or set VN_ALLOW_INSECURE_RELAY=1");
}

// The HTTP client would send an address without a scheme as plain HTTP, token and all.
TEST(HttpFailures, AddressWithoutSchemeIsRefusedAndNothingIsSent) {
  testsupport::LoopbackListener l;
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(4, l));
  // With the switch on, the refusal can't come from the plain-text rule, only from the missing
  // scheme.
  ScopedEnv on("VN_ALLOW_INSECURE_RELAY", "1");
  const std::string relay = "127.0.0.1:" + std::to_string(l.port);
  auto r = account::relay_api_call(relay, "health", "tok-1", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "nicht erreichbar: relay address without wss:// or https:// (" + relay + "/health)");
  // A listening socket turns readable when a connection waits to be accepted, so a poll result of
  // 0 after 200 ms means none arrived.
  pollfd pf{l.fd, POLLIN, 0};
  EXPECT_EQ(poll(&pf, 1, 200), 0) << "a connection reached the listener";
  close(l.fd);
}

TEST(HttpFailures, TimeOutsAndRefusedConnectionsAreUnreachable) {
  ScopedEnv insecure("VN_ALLOW_INSECURE_RELAY", "1");
  // A listener that accepts at the TCP level but never answers.
  testsupport::LoopbackListener listener;
  ASSERT_NO_FATAL_FAILURE(testsupport::listen_on_loopback(4, listener));
  int fd = listener.fd;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/vn/health";

  account::HttpOptions opt;
  opt.total_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = account::send_request(url, "secret-token", std::nullopt, opt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("nicht erreichbar: ")) << r.error().text();
  EXPECT_EQ(r.error().text().find("secret-token"), std::string::npos);
  // The bound is ten times the 300 ms timeout, so a slow machine passes while a call that ignores
  // the timeout fails.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // Closing the listener turns the same address from one that stays silent into one that refuses
  // connections.
  close(fd);

  auto refused = account::send_request(url, std::nullopt, std::nullopt, opt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("nicht erreichbar: ")) << refused.error().text();
}

TEST(HttpTls, QueryFallbackOnlyAfterA401AndNeverSticky) {
  fs::path dir = make_temp_dir("http-tls");
  {
    // The inner block ends the relay and the CA objects before their directory is removed.
    TestCa ca(dir);
    ScopedEnv trust("SSL_CERT_FILE", ca.ca_cert.c_str());
    RelayProcess relay({"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token", "bob:a+b/c~"});

    // This route refuses the header with 401, and the client then repeats the call with the token
    // in the query. Getting "bob" back shows that '+' and '/' survived the encoding.
    json legacy = body_of(account::relay_api_call(relay.ws_url(), "echo-legacy", "a+b/c~", std::nullopt));
    EXPECT_EQ(legacy["auth"], "query");
    EXPECT_EQ(legacy["user"], "bob");
    // The next call starts with the header again.
    json next = body_of(account::relay_api_call(relay.ws_url(), "echo", "a+b/c~", "{}"));
    EXPECT_EQ(next["auth"], "header");
    EXPECT_EQ(next["path"], "/vn/echo");

    // Pointing the trust file elsewhere makes certificate checking fail on the very next call,
    // which must surface as unreachable and not as an HTTP status.
    ScopedEnv untrusted("SSL_CERT_FILE", (dir / "none.pem").c_str());
    auto r = account::relay_api_call(relay.ws_url(), "echo", "a+b/c~", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("nicht erreichbar: ")) << r.error().text();
  }
  fs::remove_all(dir);
}

}  // namespace
