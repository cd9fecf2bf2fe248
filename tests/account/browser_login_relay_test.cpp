// Browser sign-in against a real od-relay, with a scripted libcurl "browser"
// that the injectable opener hands the URL: the URL's pieces, the sign-in page,
// allow and deny, and the relay's refusals. The loopback listener's behaviour on
// odd, silent and hostile connections is driven with raw sockets and a scripted
// token endpoint.
#include "account/browser_login.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>
#include <regex>
#include <thread>

#include "base/json.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/curl_browser.hpp"
#include "tests/support/env.hpp"
#include "tests/support/scripted_http.hpp"

namespace {

using namespace std::chrono_literals;
using namespace testing_relay;
using nlohmann::json;
using testsupport::curl_request;
using testsupport::form_encode;

// Exercises browser_login::login from both ends: login runs on the test's thread, while its opener
// can start a second thread that plays the browser. One fixture runs a relay process and walks
// through the sign-in form over HTTP; the other answers the token request from a script and writes
// raw bytes to the loopback port. The two sides meet through the URL handed to the opener, which
// carries the redirect port and the state a callback has to repeat. What the browser thread saw is
// collected through a future after login returns and before the checks read it.
constexpr const char* kIlsePassword = "Sonnen-Blume-42";

std::string html_unescape(std::string s) {
  // The ampersand has to come last: "&amp;lt;" then ends as the text "&lt;", whereas decoding
  // "&amp;" first would turn it into "<".
  for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // Each replacement is one character, so at + 1 resumes right behind it and decoded text is not
    // decoded again by the same entity.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, strlen(from), to);
  }
  return s;
}

// The hidden fields of the sign-in page's form, as a browser would send them back.
std::string hidden_fields(const std::string& page) {
  // Matches this exact attribute order and spelling, so a hidden input written differently is
  // skipped. The value runs to the next double quote, which works because a quote inside a value
  // arrives as "&quot;".
  std::regex re(R"re(<input type="hidden" name="([a-z_]+)" value="([^"]*)">)re");
  std::string out;
  for (std::sregex_iterator it(page.begin(), page.end(), re), end; it != end; ++it) {
    if (!out.empty()) out += '&';
    // The HTML escaping is undone before the form encoding is applied; otherwise the relay would
    // get "&amp;" where the page meant "&".
    out += (*it)[1].str() + "=" + form_encode(html_unescape((*it)[2].str()));
  }
  return out;
}

// One raw exchange with the loopback listener; what came back (may be empty).
std::string raw_exchange(int port, const std::string& bytes, bool half_close = true) {
  // An empty result can mean that the peer closed without answering or that nothing came before
  // the timeout; a refused connection is told apart by its own text.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. The result is ignored because callers judge the exchange by the
  // reply.
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Closing just the sending side tells the listener that the request is complete while the reply
  // can still be read. With half_close false the connection stays open and silent.
  if (half_close) ::shutdown(fd, SHUT_WR);
  // Limits each recv to 15 s, well above the 5 s after which the listener gives up on a silent
  // connection, so that case still gets its answer.
  timeval tv{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[8192];
  // Reads until the peer closes (0) or an error or timeout occurs (-1); what arrived before that
  // is kept.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

int redirect_port(const std::string& url) {
  auto r = browser_login::query_param(url.substr(url.find('?') + 1), "redirect_uri");
  if (!r) return 0;
  return std::stoi(r->substr(std::string("http://127.0.0.1:").size()));
}

// Gives each test its own relay process with one account, ilse. Member order matters: relay_ is
// destroyed before the data directory it was started on, and env_ is built before insecure_ sets
// the variable and destroyed after it.
class BrowserLoginRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir data_{"od-signin-relay"};
  // Optional because the process may start only after SetUp has created the account in data_.
  std::optional<RelayProcess> relay_;

  void SetUp() override {
    // Common start of the admin commands. The path is quoted for the shell, and the trailing space
    // lets a subcommand be appended directly.
    std::string admin = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data_.path.string() + "' ";
    // The assertion leaves SetUp on failure, so no relay is started on a directory without the
    // account.
    ASSERT_EQ(std::system((admin + "account add --handle ilse --email ilse@ostwerk.de --name Ilse").c_str()), 0);
    // The password reaches the admin command on its standard input. It sits in single quotes in
    // the shell line, so kIlsePassword must not contain one.
    std::string pw = "printf '%s\\n' '" + std::string(kIlsePassword) + "' | " + admin + "password ilse@ostwerk.de";
    ASSERT_EQ(std::system(pw.c_str()), 0);
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
  }

  // Loads the page, fills in the form and follows the relay's redirect to the listener.
  struct Browsed {
    testsupport::CurlPage page, post, result;
  };
  // Three requests in a row: load the page, post its hidden fields with the credentials and the
  // decision, then follow the redirect. The hidden fields bring the sign-in request's own
  // parameters back to the relay, since the post goes to the bare path without the query.
  Browsed browse(const std::string& url, const std::string& email, const std::string& password,
                 const std::string& decision) {
    Browsed b;
    b.page = curl_request(url);
    std::string form = hidden_fields(b.page.body) + "&email=" + form_encode(email) +
                       "&password=" + form_encode(password) + "&decision=" + decision;
    b.post = curl_request(relay_->http_base() + "/oauth/start", form);
    // Followed by hand and only on a 303, so post keeps the relay's own status and headers. After
    // any other status, result stays as constructed.
    if (b.post.status == 303) b.result = curl_request(b.post.headers["location"]);
    return b;
  }

  // Runs a login whose browser is `browse` with these inputs; the browse result lands in `seen`.
  Result<account::Session> login_with(const std::string& email, const std::string& password,
                                      const std::string& decision, Browsed& seen, std::string& url,
                                      std::string lang = "de", std::string device = "Büro PC") {
    // Declared outside the opener so that the task's future outlives that call; the destructor of
    // a future from std::async waits for its task, which would otherwise block the opener.
    std::future<Browsed> browsing;
    browser_login::LoginOptions opt;
    opt.device = device;
    opt.wait_limit = 60s;
    opt.open = [&](const std::string& u) -> Status {
      url = u;
      // The inputs are copied because the task goes on after the opener has returned, when the
      // reference u may no longer be valid.
      browsing = std::async(std::launch::async, [this, u, email, password, decision] {
        return browse(u, email, password, decision);
      });
      return base::ok();
    };
    std::atomic<bool> cancel{false};
    auto r = browser_login::login(relay_->ws_url(), lang, cancel, opt);
    // valid() covers a login that ended before calling the opener. get() waits for the browser
    // thread, so seen is complete when the caller reads it.
    if (browsing.valid()) seen = browsing.get();
    return r;
  }
};

TEST_F(BrowserLoginRelay, AllowGivesATokenThatWorksAndTheUrlCarriesEveryPiece) {
  Browsed b;
  std::string url;
  auto s = login_with("ILSE@ostwerk.de", kIlsePassword, "allow", b, url, "en", "Büro <b>");
  ASSERT_TRUE(s) << s.error().text() << " page " << b.page.status << " post " << b.post.status << b.post.body;
  EXPECT_EQ(s->user, "Ilse");
  EXPECT_EQ(s->synced, 0u);

  // The URL, piece by piece and in order.
  int port = redirect_port(url);
  // The lengths follow from unpadded base64url: a 32-byte SHA-256 challenge gives 43 characters
  // and 18 random bytes of state give 24. In the device, "ü" is the two UTF-8 bytes C3 BC, hence
  // "%C3%BC".
  std::regex shape("^" + relay_->http_base() +
                   R"(/oauth/start\?client_id=ondara-desktop&response_type=code&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A)" +
                   std::to_string(port) +
                   R"(%2Fcallback&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&state=[A-Za-z0-9_-]{24})"
                   R"(&device=B%C3%BCro%20%3Cb%3E&lang=en$)");
  EXPECT_TRUE(std::regex_match(url, shape)) << url;

  // The page: English, the device escaped, the headers that keep it to itself.
  EXPECT_EQ(b.page.status, 200);
  // Checked both ways: the escaped name must be there and, on the next line, the raw tag must not.
  EXPECT_NE(b.page.body.find("Büro &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(b.page.body.find("Büro <b>"), std::string::npos);
  EXPECT_NE(b.page.body.find(">Allow<"), std::string::npos);
  EXPECT_NE(b.page.body.find(">Decline<"), std::string::npos);
  EXPECT_EQ(b.page.headers["cache-control"], "no-store");
  // form-action names the listener's origin besides 'self' because a browser may apply it to the
  // redirect after a form post too, and would then block the 303 to the loopback port.
  EXPECT_EQ(b.page.headers["content-security-policy"],
            "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:" +
                std::to_string(port) + "; frame-ancestors 'none'");
  EXPECT_EQ(b.post.status, 303);
  EXPECT_EQ(b.result.status, 200);
  EXPECT_NE(b.result.body.find("<h1>Signed in</h1>"), std::string::npos);
  EXPECT_EQ(b.result.headers["cache-control"], "no-store");

  // Uses the new token in an API call. The relay answers with the handle "ilse", while the
  // session's user is the display name "Ilse".
  auto echo = account::relay_api_call(relay_->ws_url(), "echo", s->token, std::nullopt);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(json::parse(echo->body)["user"], "ilse");
}

TEST_F(BrowserLoginRelay, DeclineEndsTheAttemptAndAWrongPasswordShowsThePageAgain) {
  Browsed b;
  std::string url;
  // The password is empty on purpose: declining needs no valid credentials and still redirects to
  // the listener, which ends the login.
  auto denied = login_with("ilse@ostwerk.de", "", "deny", b, url);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "Anmeldung abgelehnt");
  EXPECT_NE(b.page.body.find(">Erlauben<"), std::string::npos);
  EXPECT_NE(b.page.body.find(">Ablehnen<"), std::string::npos);
  EXPECT_NE(b.result.body.find("Nicht angemeldet"), std::string::npos);

  // A wrong password: no redirect, the page once more with its notice.
  Browsed wrong = browse(url, "ilse@ostwerk.de", "falsch-falsch", "allow");
  // The login that made this URL has already ended, which does not matter here: the relay answers
  // the post itself and browse follows nothing unless it gets a 303.
  EXPECT_EQ(wrong.post.status, 200);
  EXPECT_TRUE(wrong.post.headers["location"].empty());
  EXPECT_NE(wrong.post.body.find("E-Mail oder Passwort ist falsch."), std::string::npos);
}

// The flow by hand: codes are single-use, bound to the verifier and the redirect.
TEST_F(BrowserLoginRelay, TheRelayRefusesForeignRedirectsReusedCodesAndWrongVerifiers) {
  // 48 random bytes become a 64-character verifier; the relay first sees its challenge, and the
  // verifier only at the exchange.
  const std::string verifier = browser_login::random_token(48), challenge = browser_login::code_challenge(verifier);
  // Nothing needs to listen on this port, because the Location header is only read and never
  // followed.
  const std::string redirect = "http://127.0.0.1:4711/callback";
  // A start URL that is valid apart from the redirect under test, so a refusal can be traced to
  // that one value.
  auto start = [&](const std::string& redirect_uri) {
    return relay_->http_base() + "/oauth/start?client_id=ondara-desktop&response_type=code&redirect_uri=" +
           form_encode(redirect_uri) + "&code_challenge=" + challenge + "&code_challenge_method=S256&state=st&lang=de";
  };
  // The variants cover another host, the name localhost, another path, https, port 0 and an added
  // query. Only the literal loopback address with a real port and the exact path is accepted.
  for (const char* foreign : {"http://evil.test/callback", "http://localhost:4711/callback",
                              "http://127.0.0.1:4711/other", "https://127.0.0.1:4711/callback",
                              "http://127.0.0.1:0/callback", "http://127.0.0.1:4711/callback?x=1"}) {
    auto page = curl_request(start(foreign));
    EXPECT_EQ(page.status, 400) << foreign;
    // The post is tried on its own too, with the right password and "allow", since a form can be
    // sent without loading the page. The redirect has to be checked again there.
    std::string form = "client_id=ondara-desktop&response_type=code&redirect_uri=" + form_encode(foreign) +
                       "&code_challenge=" + challenge + "&state=st&email=ilse%40ostwerk.de&password=" +
                       form_encode(kIlsePassword) + "&decision=allow";
    auto post = curl_request(relay_->http_base() + "/oauth/start", form);
    EXPECT_EQ(post.status, 400) << foreign;
    // Without a Location header no code can travel to the refused address.
    EXPECT_TRUE(post.headers["location"].empty()) << foreign;
  }
  for (std::string bad : {std::string("client_id=other"), std::string("code_challenge=short"),
                          std::string("state=") + std::string(129, 'x'), std::string("code_challenge_method=plain")}) {
    std::string url = start(redirect);
    // The key keeps its "=", so "code_challenge=" does not match inside "code_challenge_method=".
    std::string key = bad.substr(0, bad.find('=') + 1);
    auto at = url.find(key);
    // Replaces the value up to the next "&": "client_id=ondara-desktop" becomes "client_id=other".
    // A key missing from the URL would be appended instead; the four used here are all present,
    // and lang=de behind them supplies the closing "&".
    url = at == std::string::npos ? url + "&" + bad : url.replace(at, url.find('&', at) - at, bad);
    EXPECT_EQ(curl_request(url).status, 400) << url;
  }

  // Signs in once and returns a fresh code. A new one is fetched for each scenario because even a
  // failed exchange spends the code.
  auto code_for = [&] {
    std::string form = hidden_fields(curl_request(start(redirect)).body) +
                       "&email=ilse%40ostwerk.de&password=" + form_encode(kIlsePassword) + "&decision=allow";
    auto post = curl_request(relay_->http_base() + "/oauth/start", form);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda returns a
    // string.
    EXPECT_EQ(post.status, 303);
    std::string loc = post.headers["location"];
    EXPECT_TRUE(loc.starts_with(redirect + "?code=")) << loc;
    EXPECT_EQ(browser_login::query_param(loc.substr(loc.find('?') + 1), "state"), "st");
    return browser_login::query_param(loc.substr(loc.find('?') + 1), "code").value_or("");
  };
  auto exchange = [&](const std::string& code, const std::string& v, const std::string& r) {
    json body = {{"grant_type", "authorization_code"}, {"code", code},           {"code_verifier", v},
                 {"redirect_uri", r},                   {"client_id", "ondara-desktop"}, {"device", "PC"}};
    account::HttpOptions opt;
    // Keeps the body of a 400 answer, which is compared below.
    opt.keep_error_body = true;
    return account::post_json(relay_->http_base() + "/oauth/token", body.dump(), opt);
  };
  std::string code = code_for();
  // A verifier of the right length that does not belong to the challenge, so the mismatch itself
  // is what fails.
  auto wrong = exchange(code, browser_login::random_token(48), redirect);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  EXPECT_EQ(json::parse(wrong->body), json({{"error", "invalid_grant"}}));
  auto after = exchange(code, verifier, redirect);
  EXPECT_EQ(after->status, 400) << "a failed try uses the code up";

  code = code_for();
  // Only the port differs, 4712 for 4711: the exchange has to name the same redirect as the start
  // request.
  EXPECT_EQ(exchange(code, verifier, "http://127.0.0.1:4712/callback")->status, 400);
  code = code_for();
  auto ok = exchange(code, verifier, redirect);
  ASSERT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(json::parse(ok->body)["token_type"], "Bearer");
  EXPECT_EQ(json::parse(ok->body)["user"], json({{"email", "ilse@ostwerk.de"}, {"name", "Ilse"}}));
  EXPECT_EQ(exchange(code, verifier, redirect)->status, 400) << "reused";

  // Malformed and oversized token requests.
  account::HttpOptions opt;
  opt.keep_error_body = true;
  // Text that is no JSON, JSON that is no object, another grant type, and a body of 20002 bytes.
  for (std::string body : {std::string("not json"), std::string("[]"), std::string(R"({"grant_type":"password"})"),
                           std::string(20000, ' ') + "{}"}) {
    auto r = account::post_json(relay_->http_base() + "/oauth/token", body, opt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body.substr(0, 30);
  }
  EXPECT_EQ(curl_request(relay_->http_base() + "/oauth/start", std::string(9000, 'a')).status, 400);
}

// The listener with a scripted token endpoint standing in for the relay.
class LoopbackListener : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"VN_ALLOW_INSECURE_RELAY"};
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
};

TEST_F(LoopbackListener, OddConnectionsKeepItWaitingUntilTheRightCallback) {
  testsupport::ScriptedHttp relay([](const testsupport::SeenRequest&) {
    return testsupport::ScriptedAnswer{200, R"({"access_token":"tok-1","username":"Ilse"})"};
  });
  // Written by the browser thread and read only after browsing.get(), so it needs no lock.
  std::vector<std::string> answers;
  std::string url;
  // Declared after answers and so destroyed before it; the future's destructor waits for the task,
  // which therefore cannot write to a dead vector.
  std::future<void> browsing;
  browser_login::LoginOptions opt;
  opt.device = "PC";
  opt.open = [&](const std::string& u) -> Status {
    url = u;
    browsing = std::async(std::launch::async, [&answers, u] {
      int port = redirect_port(u);
      std::string state = *browser_login::query_param(u.substr(u.find('?') + 1), "state");
      // The fixed seed makes the noise the same on every run, so a failure can be repeated.
      std::mt19937 rng(7);
      std::string noise(4096, '\0');
      for (char& c : noise) c = char(rng());
      answers.push_back(raw_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"));
      answers.push_back(raw_exchange(port, noise));
      // These bytes are not valid UTF-8. The path is right but the state is not, so the answer is
      // 400 and the wait goes on.
      answers.push_back(raw_exchange(port, "GET /callback?state=\xff\xfe&code=\xc3 HTTP/1.1\r\n\r\n"));
      for (int i = 0; i < 30; ++i) {  // a burst that never sends anything and goes away
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // Linger with a zero timeout makes close reset the connection instead of ending it
        // normally, so the listener meets aborted connections.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
      }
      answers.push_back(raw_exchange(port, "GET /callback?state=wrong&code=c HTTP/1.1\r\n\r\n"));
      answers.push_back(raw_exchange(port, "", false));  // says nothing: 5 s later an empty request
      // Has to come last: the matching state ends the wait, and earlier odd requests must have
      // left the listener able to reach this one.
      answers.push_back(raw_exchange(port, "GET /callback?code=abc&state=" + state + " HTTP/1.1\r\n\r\n"));
    });
    return base::ok();
  };
  std::atomic<bool> cancel{false};
  auto s = browser_login::login(relay.relay_url(), "de", cancel, opt);
  browsing.get();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->token, "tok-1");
  EXPECT_EQ(s->user, "Ilse");
  // One answer per raw_exchange call; the 30 reset connections record nothing.
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
                                     "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"))
      << answers[0];
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 404")) << answers[1];
  EXPECT_TRUE(answers[2].starts_with("HTTP/1.1 400")) << answers[2];
  EXPECT_TRUE(answers[3].starts_with("HTTP/1.1 400 Bad Request")) << answers[3];
  EXPECT_NE(answers[3].find("Nicht angemeldet"), std::string::npos);
  EXPECT_TRUE(answers[4].starts_with("HTTP/1.1 404")) << answers[4];
  EXPECT_TRUE(answers[5].starts_with("HTTP/1.1 200 OK")) << answers[5];
  EXPECT_NE(answers[5].find("Angemeldet"), std::string::npos);

  // The token request: six members, the verifier that belongs to the URL's challenge.
  auto seen = relay.requests();
  // A single request shows that none of the earlier connections, not even the one with a code and
  // a wrong state, led to a token exchange.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/vn/oauth/token");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  json body = json::parse(seen[0].body);
  EXPECT_EQ(body.size(), 6u);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["code"], "abc");
  EXPECT_EQ(body["client_id"], "ondara-desktop");
  EXPECT_EQ(body["device"], "PC");
  EXPECT_EQ(body["redirect_uri"], "http://127.0.0.1:" + std::to_string(redirect_port(url)) + "/callback");
  std::string verifier = body["code_verifier"];
  EXPECT_EQ(verifier.size(), 64u);
  // Recomputes the challenge from the verifier that was sent and compares it with the one in the
  // URL, tying both ends of the flow together.
  EXPECT_EQ(browser_login::query_param(url.substr(url.find('?') + 1), "code_challenge"),
            browser_login::code_challenge(verifier));
}

TEST_F(LoopbackListener, CallbackErrorsAndTokenRefusalsEndTheAttempt) {
  // The first three cases fail on the callback's query, so their token answer plays no part: an
  // empty code gives "()" and not "(200)". The last two pass the callback and fail on the token
  // answer.
  struct Case {
    const char* query;  // after the right state
    unsigned token_status;
    const char* token_body;
    const char* error;
  } cases[] = {
      {"&error=access_denied", 200, "", "Anmeldung abgelehnt"},
      {"&code=", 200, "", "Anmeldung fehlgeschlagen ()"},
      {"&error=temporarily_unavailable", 200, "", "Anmeldung fehlgeschlagen (temporarily_unavailable)"},
      {"&code=c", 400, R"({"error":"invalid_grant"})", "Anmeldung fehlgeschlagen (400: invalid_grant)"},
      {"&code=c", 200, R"({"username":"x"})", "Anmeldung fehlgeschlagen (200)"},
  };
  for (const auto& c : cases) {
    testsupport::ScriptedHttp relay([&c](const testsupport::SeenRequest&) {
      return testsupport::ScriptedAnswer{c.token_status, c.token_body};
    });
    std::future<std::string> browsing;
    browser_login::LoginOptions opt;
    opt.device = "PC";
    opt.open = [&](const std::string& u) -> Status {
      browsing = std::async(std::launch::async, [u, &c] {
        std::string state = *browser_login::query_param(u.substr(u.find('?') + 1), "state");
        return raw_exchange(redirect_port(u), "GET /callback?state=" + state + std::string(c.query) + " HTTP/1.1\r\n\r\n");
      });
      return base::ok();
    };
    std::atomic<bool> cancel{false};
    auto s = browser_login::login(relay.relay_url(), "de", cancel, opt);
    // Collected before the assertions, so the thread is done with c and the page is there to
    // compare.
    std::string page = browsing.get();
    ASSERT_FALSE(s) << c.query;
    EXPECT_EQ(s.error().text(), c.error);
    // The browser gets 200 even when the token exchange is refused; the failure itself is reported
    // by login.
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page;
  }
}

TEST_F(LoopbackListener, CancelEndsTheWaitQuicklyAndDropsALateTokenAnswer) {
  std::atomic<bool> cancel{false};
  browser_login::LoginOptions opt;
  opt.device = "PC";
  // Reports success but opens nothing, so no callback comes and the cancel flag is what ends the
  // wait.
  opt.open = [](const std::string&) { return base::ok(); };
  std::thread setter([&] {
    std::this_thread::sleep_for(300ms);
    cancel = true;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto s = browser_login::login("ws://127.0.0.1:9/vn/ws", "de", cancel, opt);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable calls std::terminate.
  setter.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "abgebrochen");
  // 300 ms pass before the flag is set, which leaves 1 s for login to notice it.
  EXPECT_LT(took, 300ms + 1s) << "a cancel is seen within one wait pass";

  // A token answer that arrives after the cancel is dropped.
  testsupport::ScriptedHttp slow([](const testsupport::SeenRequest&) {
    // Long enough for the browser thread to read its page and set cancel2 while the token answer
    // is still pending.
    std::this_thread::sleep_for(800ms);
    return testsupport::ScriptedAnswer{200, R"({"access_token":"late"})"};
  });
  // A new flag, since cancel is already true and would end this login at once.
  std::atomic<bool> cancel2{false};
  std::future<std::string> browsing;
  opt.open = [&](const std::string& u) -> Status {
    browsing = std::async(std::launch::async, [u, &cancel2] {
      std::string state = *browser_login::query_param(u.substr(u.find('?') + 1), "state");
      auto page = raw_exchange(redirect_port(u), "GET /callback?state=" + state + "&code=c HTTP/1.1\r\n\r\n");
      // Set after the callback was answered, so the cancel falls into the token exchange and not
      // into the wait for the browser.
      cancel2 = true;
      return page;
    });
    return base::ok();
  };
  auto late = browser_login::login(slow.relay_url(), "de", cancel2, opt);
  browsing.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "abgebrochen");

  // The opener's failure comes back unchanged.
  opt.open = [](const std::string&) { return base::fail("Browser konnte nicht gestartet werden"); };
  // Stays false, so the error can only come from the opener and not from a cancel.
  std::atomic<bool> no{false};
  auto none = browser_login::login(slow.relay_url(), "de", no, opt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Browser konnte nicht gestartet werden");
}

}  // namespace
