// The pieces of the browser sign-in: the codecs, the challenge, how one loopback
// request ends the wait, the result page and the token answer's outcome.
#include "account/browser_login.hpp"

#include <gtest/gtest.h>

#include "app/i18n.hpp"

namespace {

using namespace browser_login;

// Checks the sign-in's building blocks without a network, mostly as tables of input and expected
// result. The codecs come first because the callback parsing relies on them: a query value is
// decoded before it is used. The callback cases then show how one request text becomes an HTTP
// status, a next step and a value, and the token cases how a status and body become a session or a
// German error text.
TEST(BrowserLoginCodecs, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("Büro PC"), "B%C3%BCro%20PC");
  EXPECT_EQ(percent_encode("http://127.0.0.1:5/callback"), "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  EXPECT_EQ(percent_encode("A-z_0.9~+&="), "A-z_0.9~%2B%26%3D");
}

TEST(BrowserLoginCodecs, PercentDecodingNeverFails) {
  // A "%" without two hex digits behind it stays as it is, so "%%41" gives "%A": the first sign is
  // kept and "%41" decodes to "A". Decoding works on bytes first; invalid UTF-8 is replaced
  // afterwards, which is why "%C3%BC" survives as one letter while a lone "%C3" does not.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%2Bb+c%zz", "a+b c%zz"},
      {"%", "%"},
      {"%4", "%4"},
      {"%41%42", "AB"},
      {"%C3%BC", "ü"},
      {"%FF", "\xEF\xBF\xBD"},          // an invalid byte becomes U+FFFD
      {"x%C3", "x\xEF\xBF\xBD"},        // a cut-off sequence too
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(BrowserLoginCodecs, QueryParametersTakeTheFirstDecodedKey) {
  // Leading question marks are skipped, so the key after them is still found.
  EXPECT_EQ(query_param("??a=1&b=2", "b"), "2");
  EXPECT_EQ(query_param("a=1&a=2", "a"), "1");
  // Names are decoded before they are compared: "%61" is "a", which makes "st%61te" match "state".
  EXPECT_EQ(query_param("st%61te=x%20y", "state"), "x y");
  // A key without "=" counts as present with an empty value, unlike a missing key, which gives no
  // value at all.
  EXPECT_EQ(query_param("code&state=s", "code"), "");
  EXPECT_EQ(query_param("code=", "code"), "");
  EXPECT_FALSE(query_param("", "code"));
  EXPECT_FALSE(query_param("codex=1", "code"));
}

TEST(BrowserLoginCodecs, VerifierChallengeAndStateHaveTheirLengths) {
  // Base64url turns 3 bytes into 4 characters: 48 bytes give 64 and 18 give 24, with no remainder
  // to pad.
  std::string v = random_token(48), s = random_token(18);
  EXPECT_EQ(v.size(), 64u);
  EXPECT_EQ(s.size(), 24u);
  EXPECT_NE(v, random_token(48));
  // RFC 7636 appendix B.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // 32 digest bytes are 30 + 2: 40 characters for the first part and 3 for the rest, as the
  // padding is left out.
  EXPECT_EQ(code_challenge(v).size(), 43u);
  const uint8_t bytes[] = {0xfb, 0xff, 0xfe};
  // The bits of FB FF FE split into 62, 63, 63, 62, the two values where base64url differs from
  // plain base64, with "-" and "_".
  EXPECT_EQ(base64url(bytes), "-__-");
}

TEST(BrowserLoginCallback, EachRequestEitherWaitsOrEndsTheAttempt) {
  using Next = CallbackAnswer::Next;
  // The checks run in order: the path must be exactly /callback (404), then the state must match
  // (400), and both failures keep waiting. Only then do error and code decide. value holds the
  // decoded code on Code, the error text on Fail, and is empty on Wait. Extra blanks and a bare
  // newline in the request line are accepted.
  struct Case {
    std::string request;
    std::string status;
    Next next;
    std::string value;
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "404 Not Found", Next::Wait, ""},
      {"", "404 Not Found", Next::Wait, ""},
      {"GET\r\n", "404 Not Found", Next::Wait, ""},
      {"GET /callback/x?state=S&code=c HTTP/1.1\r\n", "404 Not Found", Next::Wait, ""},
      {"GET /callback?code=c HTTP/1.1\r\n", "400 Bad Request", Next::Wait, ""},
      {"GET /callback?state=T&code=c HTTP/1.1\r\n", "400 Bad Request", Next::Wait, ""},
      {"GET /callback?state=S&code=c%2Bd HTTP/1.1\r\n", "200 OK", Next::Code, "c+d"},
      {"GET  \t/callback?code=c&state=S HTTP/1.1\n", "200 OK", Next::Code, "c"},
      {"GET /callback?state=S&code= HTTP/1.1\r\n", "200 OK", Next::Fail, "Anmeldung fehlgeschlagen ()"},
      {"GET /callback?state=S&error=access_denied HTTP/1.1\r\n", "200 OK", Next::Fail, "Anmeldung abgelehnt"},
      {"GET /callback?state=S&error=server_error HTTP/1.1\r\n", "200 OK", Next::Fail,
       "Anmeldung fehlgeschlagen (server_error)"},
      {"GET /callback?state=S HTTP/1.1\r\n", "200 OK", Next::Fail, "Anmeldung fehlgeschlagen ()"},
  };
  for (const auto& c : cases) {
    auto a = answer_callback(c.request, "S", "de");
    EXPECT_EQ(a.status, c.status) << c.request;
    EXPECT_EQ(a.next, c.next) << c.request;
    EXPECT_EQ(a.value, c.value) << c.request;
    if (c.status == "404 Not Found") EXPECT_TRUE(a.body.empty());
  }
  EXPECT_NE(answer_callback("GET /callback?state=S&code=c HTTP/1.1\r\n", "S", "de").body.find("Angemeldet"),
            std::string::npos);
  // A wrong state still gets a readable page in the chosen language, although the attempt goes on.
  EXPECT_NE(answer_callback("GET /callback?state=X HTTP/1.1\r\n", "S", "en").body.find("Not signed in"),
            std::string::npos);
}

TEST(BrowserLoginCallback, ResultPagesInBothLanguages) {
  // Only the exact "en" selects English; "EN" and "en-US" fall back to German.
  struct Case {
    bool ok;
    const char* lang;
    const char* title;
    const char* colour;
    const char* message;
  } cases[] = {
      {true, "en", "Signed in", "#34d399", "Brenvik Remote is signed in. You can close this window and return to the app."},
      {true, "de", "Angemeldet", "#34d399",
       "Brenvik Remote ist angemeldet. Sie können dieses Fenster schließen und zur App zurückkehren."},
      {false, "en", "Not signed in", "#ff8a8a", "The sign-in was cancelled. You can close this window."},
      {false, "EN", "Nicht angemeldet", "#ff8a8a", "Die Anmeldung wurde abgebrochen. Sie können dieses Fenster schließen."},
      {true, "en-US", "Angemeldet", "#34d399", "ist angemeldet."},
  };
  for (const auto& c : cases) {
    std::string page = result_page(c.ok, c.lang);
    EXPECT_NE(page.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.lang;
    EXPECT_NE(page.find(std::string("<h1>") + c.title + "</h1>"), std::string::npos) << c.lang;
    EXPECT_NE(page.find(std::string("color:") + c.colour), std::string::npos) << c.lang;
    EXPECT_NE(page.find(c.message), std::string::npos) << c.lang;
    // Success and failure pages alike try to close their window after 1.5 s.
    EXPECT_NE(page.find("setTimeout(function(){window.close()},1500)"), std::string::npos);
  }
}

TEST(BrowserLoginToken, TheAnswerDecidesSessionOrFailure) {
  // A session needs status 200 and a non-empty string token; even 201 with a token fails. The name
  // is username if not empty, then user.email, else empty. In failures error_description wins over
  // error, and one that is not a string drops the detail without falling back to error.
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> user;  // none: the failure text below
    std::string failure;
  } cases[] = {
      {200, R"({"access_token":"t","username":"Ilse","user":{"email":"i@o.de"}})", "Ilse", ""},
      {200, R"({"access_token":"t","username":"","user":{"email":"i@o.de"}})", "i@o.de", ""},
      {200, R"({"access_token":"t","user":{"email":""}})", "", ""},
      {200, R"({"access_token":"t","user":"i@o.de"})", "", ""},
      {200, R"({"access_token":"t"})", "", ""},
      {200, R"({"access_token":""})", std::nullopt, "Anmeldung fehlgeschlagen (200)"},
      {200, R"({"username":"Ilse"})", std::nullopt, "Anmeldung fehlgeschlagen (200)"},
      {200, R"({"access_token":5})", std::nullopt, "Anmeldung fehlgeschlagen (200)"},
      {200, "not json", std::nullopt, "Anmeldung fehlgeschlagen (200)"},
      {201, R"({"access_token":"t"})", std::nullopt, "Anmeldung fehlgeschlagen (201)"},
      {400, R"({"error":"invalid_grant"})", std::nullopt, "Anmeldung fehlgeschlagen (400: invalid_grant)"},
      {400, R"({"error_description":"Code abgelaufen","error":"invalid_grant"})", std::nullopt,
       "Anmeldung fehlgeschlagen (400: Code abgelaufen)"},
      {400, R"({"error_description":5,"error":"invalid_grant"})", std::nullopt, "Anmeldung fehlgeschlagen (400)"},
      {500, "", std::nullopt, "Anmeldung fehlgeschlagen (500)"},
  };
  for (const auto& c : cases) {
    auto r = session_from_token_answer(c.status, c.body);
    // An engaged but empty user still means success, a session without a name; only nullopt
    // expects a failure.
    if (c.user) {
      ASSERT_TRUE(r) << c.body << " " << r.error().text();
      EXPECT_EQ(r->user, *c.user);
      EXPECT_EQ(r->token, "t");
      EXPECT_EQ(r->synced, 0u);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), c.failure);
    }
  }
}

}  // namespace
