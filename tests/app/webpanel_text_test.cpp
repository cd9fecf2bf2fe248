// The web panel's texts: the prefix test the page and its links are held to, the
// start URL and bridge script the web app reads, the notice literal and the URL
// checks in front of the system browser.
#include <gtest/gtest.h>

#include "app/webpanel_text.hpp"
#include "base/json.hpp"

namespace {

TEST(WebPanelText, UnderBase) {
  struct Case {
    std::string url, base;
    bool under;
  };
  // Both sides are trimmed and the base loses its trailing slashes. The URL must then begin with
  // the base, compared case-sensitively, and end there or go on with / or ?. That is why m.testx
  // and m.test@evil fail although they share the prefix. A base with nothing left, such as ///,
  // matches nothing, and whitespace or control characters inside the URL refuse it.
  const Case cases[] = {
      {"https://m.test", "https://m.test", true},
      {"https://m.test/", "https://m.test", true},
      {"https://m.test", "https://m.test///", true},
      {"https://m.test/devices.html", "https://m.test/", true},
      {"https://m.test?x=1", "https://m.test", true},
      {"  https://m.test/a \t", " https://m.test/ ", true},
      {"https://m.testx", "https://m.test", false},
      {"https://m.test.evil/", "https://m.test", false},
      {"https://m.test@evil/", "https://m.test", false},
      {"https://m.tes", "https://m.test", false},
      {"HTTPS://m.test/", "https://m.test", false},
      {"https://m.test/", "///", false},
      {"https://m.test/", "", false},
      {"", "https://m.test", false},
      {"https://m.test/a b", "https://m.test", false},
      {"https://m.test/a\x01", "https://m.test", false},
      {"https://m.test/a\x7f", "https://m.test", false},
      {"https://m.test/\xc2\x85x", "https://m.test", false},      // U+0085
      {"https://m.test/\xc2\x85", "https://m.test", true},        // trimmed at the end
      {"https://m.test/\xc2\xa0x", "https://m.test", false},      // U+00A0
      {"https://m.test/\xe2\x80\xa8x", "https://m.test", false},  // U+2028
      {"https://m.test/\xe3\x80\x80x", "https://m.test", false},  // U+3000
  };
  for (const auto& c : cases) EXPECT_EQ(web::is_under_base(c.url, c.base), c.under) << c.url << " / " << c.base;
}

TEST(WebPanelText, StartUrlAndBridgeScript) {
  // Trailing slashes of the base are dropped before the page is added. The session goes into the
  // fragment, which browsers do not send to the server with the request.
  EXPECT_EQ(app_web::start_url("http://127.0.0.1:8080///", "en", "abc_DEF-123"),
            "http://127.0.0.1:8080/devices.html?embed=win&lang=en#od_session=abc_DEF-123");
  EXPECT_EQ(app_web::start_url("https://w.test", "de", "0123abcdef"),
            "https://w.test/devices.html?embed=win&lang=de#od_session=0123abcdef");
  // Characters outside the safe set cannot end the fragment or change what the page reads.
  EXPECT_EQ(app_web::fragment_value("a b#c%d&e=f+g/h\"<>\xc3\xa4"), "a%20b%23c%25d%26e%3Df%2Bg%2Fh%22%3C%3E%C3%A4");
  // The unreserved URL characters pass unchanged; everything else in the case above is escaped
  // byte by byte, so ä becomes %C3%A4.
  EXPECT_EQ(app_web::fragment_value("Zz09-._~"), "Zz09-._~");

  EXPECT_EQ(app_web::bridge_script("0.42.60"),
            "window.OD_NATIVE={platform:'win',version:'0.42.60',caps:['connect','teamviewer','meeting','open','rdp']};"
            "window.OD_EMBEDDED=true;");
  // Quotes in the version are dropped, not escaped, so they cannot end the single-quoted script
  // string: 1'2''3 becomes 123.
  EXPECT_EQ(app_web::bridge_script("1'2''3"),
            "window.OD_NATIVE={platform:'win',version:'123',caps:['connect','teamviewer','meeting','open','rdp']};"
            "window.OD_EMBEDDED=true;");
}

TEST(WebPanelText, NoticeLiteral) {
  // Control characters (C0, DEL, C1) go, other text stays.
  EXPECT_EQ(app_web::notice_literal("a\tb\x01" "c\x7f" "d\xc2\x85" "e\xc2\x9f" "f"), "\"abcdef\"");
  EXPECT_EQ(app_web::notice_literal("\n\r\x02"), "\"\"");
  // Older JavaScript engines treat U+2028 and U+2029 as line ends inside a string literal, though
  // JSON allows them, so they are written as escapes.
  EXPECT_EQ(app_web::notice_literal("Zeile\xe2\x80\xa8zwei\xe2\x80\xa9"), "\"Zeile\\u2028zwei\\u2029\"");
  EXPECT_EQ(app_web::notice_literal("\"</script>\\"), "\"\\\"</script>\\\\\"");

  // 400 code points, not bytes.
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "\xc3\xa4";  // ä
  auto literal = app_web::notice_literal(long_text);
  auto parsed = nlohmann::json::parse(literal);
  // The 500 letters take 1000 bytes; cutting to 400 code points leaves 800 bytes, where a cut by
  // bytes would leave 400.
  EXPECT_EQ(parsed.get<std::string>().size(), 800u);
  // Bytes that are not UTF-8 become replacement characters; the literal stays valid JSON.
  EXPECT_EQ(nlohmann::json::parse(app_web::notice_literal("a\xff" "b")).get<std::string>(), "a\xef\xbf\xbd" "b");

  // The && makes the script do nothing on a page that has not defined odAppNotice.
  EXPECT_EQ(app_web::notice_script("hi"), "window.odAppNotice && window.odAppNotice(\"hi\", false)");
}

TEST(WebPanelText, NavigationAndOpenChecks) {
  const std::string base = "http://127.0.0.1:9";
  struct Nav {
    std::string url;
    bool allowed;
  };
  // Stricter than is_under_base: a query directly after the base is refused here. Port 90 shows
  // that a longer number sharing the prefix 9 does not pass, and about:blank is allowed with or
  // without a fragment.
  const Nav navs[] = {
      {"http://127.0.0.1:9", true},           {"http://127.0.0.1:9/", true},
      {"http://127.0.0.1:9/devices.html", true}, {"about:blank", true},
      {"about:blank#x", true},                {"http://127.0.0.1:9?q=1", false},
      {"http://127.0.0.1:90/", false},        {"http://localhost:9/", false},
      {"HTTP://127.0.0.1:9/", false},         {"file:///etc/passwd", false},
  };
  for (const auto& n : navs) EXPECT_EQ(app_web::navigation_allowed(n.url, base), n.allowed) << n.url;

  struct Open {
    std::string url;
    bool ok;
  };
  const Open opens[] = {
      {"https://example.org/x?y=1", true},
      {"http://", true},
      {"HTTPS://example.org/", false},
      {"Http://example.org/", false},
      {"ftp://example.org/", false},
      {"file:///etc/passwd", false},
      {"-https://x", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\xc2\xa0" "b", false},
      {"https://a\xe2\x80\xa9" "b", false},
      {"https://a\x01", false},
      {"https://" + std::string(2039, 'a'), true},
      {"https://" + std::string(2040, 'a'), false},
  };
  // The message is cut to 40 characters to keep the two very long URLs out of the failure output.
  for (const auto& o : opens) EXPECT_EQ(app_web::is_openable_url(o.url), o.ok) << o.url.substr(0, 40);

  // Compared as exact text, so key order and spacing count too; quotes in the URL are escaped,
  // slashes are not.
  EXPECT_EQ(app_web::open_request_text("http://x/\"q\""), "{\"type\":\"open\",\"url\":\"http://x/\\\"q\\\"\"}");
}

}  // namespace
