// Requests of the embedded page: what parses into which request, what is dropped,
// and what the main window does with each.
#include <gtest/gtest.h>

#include "account/account_sync.hpp"
#include "app/i18n.hpp"
#include "tests/ui/mainwin_harness.hpp"
#include "ui/webpanel_requests.hpp"

namespace {

using namespace app_web;

// Tests both halves of the page's request handling: parse_request turns a JSON text into a
// WebRequest or nothing, and carry_out applies a request to the App. The parse tests are mainly
// tables with inputs on both sides of a limit, and they need no window. The carry-out test runs on
// a harness whose service hooks record into the fixture, so links, launches and RDP jobs can be
// checked without starting anything. rep builds the long and the deeply nested inputs from pieces
// of more than one byte.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(WebRequests, ParsesEachKind) {
  struct Case {
    std::string text;
    std::optional<WebRequest> want;
  };
  const Case cases[] = {
      {R"({"type":"connect","id":"123 456 789"})", Connect{"123456789", "", ""}},
      {R"({"type":"connect","id":"12345"})", std::nullopt},
      {R"({"type":"connect","id":"123456"})", Connect{"123456", "", ""}},
      {R"({"type":"connect","id":"123456789012"})", Connect{"123456789012", "", ""}},
      {R"({"type":"connect","id":"1234567890123"})", std::nullopt},
      {R"({"type":"connect","id":123456789})", std::nullopt},  // not a string: empty
      {R"({"type":"connect","id":"111222333","password":")" + rep("\u00e4", 130) + R"(","ticket":"a b\n\u00e4c~"})",
       Connect{"111222333", rep("\u00e4", 128), "abc~"}},
      {R"({"type":"connect","id":"111222333","ticket":")" + std::string(3000, 't') + R"("})",
       Connect{"111222333", "", std::string(2048, 't')}},
      {R"({"type":"teamviewer","id":"1 234 567"})", TeamViewer{"1234567"}},
      {R"({"type":"teamviewer","id":"12-34"})", std::nullopt},
      {R"({"type":"meetings","extra":1})", Meetings{}},
      {R"({"type":"meeting"})", std::nullopt},
      {R"({"type":"signed_out"})", SignedOut{}},
      {R"({"type":"open","url":"https://example.org/a?b=1"})", Open{"https://example.org/a?b=1"}},
      {R"({"type":"open","url":"http://"})", Open{"http://"}},
      {R"({"type":"open","url":"HTTPS://example.org/"})", std::nullopt},
      {R"({"type":"open","url":"https://example.org/a b"})", std::nullopt},
      {R"({"type":"open","url":"https://example.org/\u2003"})", std::nullopt},
      {R"({"type":"open","url":"https://example.org/\u0007"})", std::nullopt},
      {R"x({"type":"open","url":"javascript:alert(1)"})x", std::nullopt},
      {R"({"type":"open","url":"https://)" + std::string(2039, 'a') + R"("})", Open{"https://" + std::string(2039, 'a')}},
      {R"({"type":"open","url":"https://)" + std::string(2040, 'a') + R"("})", std::nullopt},
      {R"({"type":"unknown"})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"id":"123456789"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_request(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text.substr(0, 80);
    // Refused texts end here. The assertion above has shown that `want` is empty exactly when
    // `got` is, so the dereferences below have a value.
    if (!got || std::holds_alternative<Rdp>(*got)) continue;
    EXPECT_EQ(got->index(), c.want->index()) << c.text.substr(0, 80);
    EXPECT_TRUE(*got == *c.want) << c.text.substr(0, 80);
  }
}

TEST(WebRequests, RdpRules) {
  // Gives nothing both for a refused text and for one that parsed as another kind.
  auto job = [](const std::string& text) -> std::optional<rdp::RdpJob> {
    auto r = parse_request(text);
    if (!r || !std::holds_alternative<Rdp>(*r)) return std::nullopt;
    return std::get<Rdp>(*r).job;
  };
  // A host alone is enough. White space around it goes, the ideographic space U+3000 included, and
  // the other members take their defaults.
  auto plain = job(R"({"type":"rdp","host":"  pc-1.lan \u3000"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "pc-1.lan");
  EXPECT_EQ(plain->port, 3389);
  EXPECT_TRUE(plain->console);
  EXPECT_EQ(plain->gateway, "");

  struct Port {
    std::string member;
    std::optional<uint16_t> port;  // none: refused
  };
  // Two outcomes must be kept apart: a whole number outside 1 to 65535, such as 0 or 70000,
  // refuses the request, while a member that is no non-negative whole number, such as a string,
  // -5, 3390.5 or null, counts as absent and gives 3389.
  const Port ports[] = {{"3390", 3390}, {"1", 1},          {"65535", 65535},  {"0", std::nullopt},
                        {"70000", std::nullopt}, {"\"3390\"", 3389}, {"-5", 3389}, {"3390.5", 3389},
                        {"null", 3389}};
  for (const auto& p : ports) {
    auto j = job(R"({"type":"rdp","host":"pc","port":)" + p.member + "}");
    EXPECT_EQ(j ? std::optional<uint16_t>(j->port) : std::nullopt, p.port) << p.member;
  }

  struct Gateway {
    std::string member;
    bool ok;
  };
  // A port is optional, but once there is a colon it must be plain digits from 1 to 65535, with no
  // sign and no second colon. An accepted gateway is kept as written, port included.
  const Gateway gateways[] = {
      {"gw.example.org", true},      {"gw.example.org:443", true}, {"gw:1", true},        {"gw:65535", true},
      {"gw:0", false},               {"gw:65536", false},          {"gw:", false},        {"gw:44x", false},
      {"gw:+443", false},            {"gw:443:1", false},          {"-gw:443", false},    {"g w:443", false},
      {"gw:\u0661\u0662", false},  // Arabic-Indic digits are no port
  };
  for (const auto& g : gateways) {
    auto j = job(R"({"type":"rdp","host":"pc","gateway":")" + g.member + "\"}");
    EXPECT_EQ(j.has_value(), g.ok) << g.member;
    if (j) EXPECT_EQ(j->gateway, g.member);
  }

  // Over-long fields are cut, not refused: 130 letters of user name become 120. The password's
  // leading space is kept and counts, so 1 + 199 characters make its limit of 200. The control
  // character in the name is dropped.
  auto full = job(R"({"type":"rdp","host":"pc","name":"N\u0001ame","username":")" + std::string(130, 'u') +
                  R"(","domain":"D","password":" )" + std::string(250, 'p') + R"(","console":false})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "Name");
  EXPECT_EQ(full->username, std::string(120, 'u'));
  EXPECT_EQ(full->domain, "D");
  EXPECT_EQ(full->password, " " + std::string(199, 'p'));
  EXPECT_FALSE(full->console);
  // Only a real boolean changes `console`; the text "no" leaves it on.
  auto console_text = job(R"({"type":"rdp","host":"pc","console":"no"})");
  ASSERT_TRUE(console_text);
  EXPECT_TRUE(console_text->console);
  EXPECT_FALSE(job(R"({"type":"rdp","host":"-pc"})"));
  EXPECT_FALSE(job(R"({"type":"rdp"})"));
}

TEST(WebRequests, BadTextsAreDropped) {
  std::string deep = rep("[", 5000) + rep("]", 5000);
  // A valid object of a known type, so its 40 inner levels are the only reason to refuse it. The
  // case at the end of the test passes with 20.
  std::string deep_object = R"({"type":"meetings","x":)" + rep("{\"a\":", 40) + "1" + rep("}", 40) + "}";
  // Valid JSON again; only its length of more than 64 KiB is wrong.
  std::string huge = R"({"type":"meetings","pad":")" + std::string(70000, 'x') + "\"}";
  const std::string bad[] = {
      "",
      "not json",
      "[\"type\",\"meetings\"]",
      "\"meetings\"",
      R"({"type":"meetings")",
      R"({"type":"meetings"} trailing)",
      deep,
      deep_object,
      huge,
      "{\"type\":\"open\",\"url\":\"https://x/\xff\"}",  // not UTF-8
      R"({"type":"meetings","type":"signed_out"})",     // the type twice
      R"({"type":["meetings"]})",
      R"({"type":null})",
  };
  // A duplicate type is refused as a whole, so neither the first nor the last one wins.
  for (const auto& b : bad) EXPECT_FALSE(parse_request(b)) << b.substr(0, 60);
  // A nesting of ordinary depth is fine.
  EXPECT_TRUE(parse_request(R"({"type":"meetings","x":)" + rep("[", 20) + rep("]", 20) + "}"));
}

struct Requests : ::testing::Test {
  uitest::Harness h;
  std::vector<std::string> opened, launched;
  std::vector<rdp::RdpJob> rdp_jobs;
  int deletions = 0;
  // Returned by both the TeamViewer and the RDP hook and read at each call, so a test can set a
  // failure after the window is built.
  base::Status launch_result = base::ok();
  app_core::App* app = nullptr;

  void SetUp() override {
    // The hooks go in before build(), and one frame is drawn so that requests meet a window that
    // has already run.
    h.svc.open_in_browser = [this](const std::string& url) { opened.push_back(url); };
    h.svc.teamviewer_launch = [this](const std::string& id) {
      launched.push_back(id);
      return launch_result;
    };
    h.svc.rdp_open = [this](const rdp::RdpJob& j) {
      rdp_jobs.push_back(j);
      return launch_result;
    };
    h.svc.delete_session_file = [this] { ++deletions; };
    app = &h.build();
    h.frame();
  }
};

TEST_F(Requests, CarriedOut) {
  app_core::App& a = *app;
  carry_out(a, Open{"https://example.org/"});
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/"});

  carry_out(a, Meetings{});
  EXPECT_FALSE(a.start.control_tab);
  EXPECT_EQ(a.page, app_core::kPageMeet);

  // A failed launch is still recorded as an attempt, and its error text becomes the status line
  // for five seconds.
  launch_result = base::fail("TeamViewer ist auf diesem Computer nicht installiert.");
  carry_out(a, TeamViewer{"123456"});
  EXPECT_EQ(launched, std::vector<std::string>{"123456"});
  EXPECT_EQ(a.status, "TeamViewer ist auf diesem Computer nicht installiert.");
  ASSERT_TRUE(a.status_until);
  // Exact equality works only if a.now() gives the same time here as it did inside carry_out.
  EXPECT_EQ(*a.status_until, a.now() + std::chrono::seconds(5));
  rdp::RdpJob job;
  job.host = "pc";
  carry_out(a, Rdp{job});
  ASSERT_EQ(rdp_jobs.size(), 1u);
  EXPECT_EQ(rdp_jobs[0].host, "pc");

  // A password connects as if typed on the start page; this PC's own ID goes nowhere.
  h.shared->host_id.set("999888777");
  // The partner ID equals the host ID set above, so the request must stop before it fills in the
  // password field.
  carry_out(a, Connect{"999888777", "pw", ""});
  EXPECT_NE(a.start.password_input, "pw");
  carry_out(a, Connect{"111222333", "pw", ""});
  EXPECT_EQ(a.start.partner_id_input, "111222333");
  EXPECT_EQ(a.start.password_input, "pw");
  EXPECT_EQ(a.session.partner, "111222333");

  a.account.session_token = "tok";
  carry_out(a, SignedOut{});
  // Signing out from the page must clear every trace of the session: the file through the hook,
  // the token in memory and the account in the state, which then carries the expired text.
  EXPECT_EQ(deletions, 1);
  EXPECT_FALSE(a.account.session_token);
  EXPECT_FALSE(a.web.panel);
  ASSERT_TRUE(a.account.state);
  EXPECT_FALSE(a.account.state->account);
  EXPECT_EQ(a.account.state->account_status, std::string(i18n::tr("acc.expired")));
}

}  // namespace
