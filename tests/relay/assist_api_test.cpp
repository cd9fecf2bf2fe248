// The relay's assistant service: rights, step validation and sources, the hourly
// limit, the log table; and the routes of a running od-relay.
#include "relay/assist_api.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "base/json.hpp"
#include "net/http_api.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace testing_relay;
using nlohmann::json;
using relay::ApiRequest;
using relay::AssistApi;
using relay::AssistOptions;

// One inner vector for each result row, with the columns as text in the order of the SELECT.
struct Rows {
  std::vector<std::vector<std::string>> rows;
};

// Also used to set up tables: sqlite3_open creates a missing file, and sqlite3_exec runs several
// statements separated by semicolons. Statements that return no rows leave the result empty.
Rows query(const fs::path& db_file, const char* sql) {
  Rows r;
  sqlite3* db = nullptr;
  sqlite3_open(db_file.c_str(), &db);
  sqlite3_exec(
      db, sql,
      [](void* p, int n, char** v, char**) {
        // The callback is a plain C function pointer and cannot capture, so the result travels
        // through the void pointer.
        auto& rows = static_cast<Rows*>(p)->rows;
        rows.emplace_back();
        // SQLite passes a null pointer for an SQL NULL, which a std::string cannot be built from.
        for (int i = 0; i < n; ++i) rows.back().push_back(v[i] ? v[i] : "NULL");
        // Any other value would make sqlite3_exec stop after this row.
        return 0;
      },
      &r, nullptr);
  sqlite3_close(db);
  return r;
}

// A well-formed step request that tests bend in one place at a time. The empty image means that no
// picture is sent, and the default ID is the one that opts() allows for alice and bob.
json step_body(std::string id = "123456789", json history = json::array({{{"role", "user"}, {"text", "fix it"}}}),
               std::string image = "", int w = 1920, int h = 1080) {
  return {{"h", h}, {"history", history}, {"id", id}, {"image", image}, {"info", "Windows PC, real screen 1920x1080"},
          {"w", w}};
}

// Gives an empty text when the answer is a JSON object without an error field.
std::string err(const relay::ApiResponse& r) { return json::parse(r.body, nullptr, false).value("error", ""); }

// Calls AssistApi::handle directly, without a server or a socket. The token lookup and the
// database path go along with each request, and the clock is a member, so a test can swap users or
// move time while the api object lives on.
class AssistApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("assist-api");
    db_ = dir_ / "relay.db";
  }
  void TearDown() override {
    // The error_code form keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  relay::ApiResponse call(AssistApi& api, std::string method, std::string target, std::string body = {},
                          std::string token = "tok-a") {
    // An empty token sends an empty authorization value, not the word "Bearer" with nothing behind
    // it, so a caller without credentials can be tested.
    ApiRequest req{std::move(method), std::move(target), token.empty() ? "" : "Bearer " + token, std::move(body)};
    return api.handle(req, users_, db_);
  }
  relay::ApiResponse step(AssistApi& api, const json& body, std::string token = "tok-a") {
    return call(api, "POST", "/vn/ai/step", body.dump(), token);
  }
  // Allows alice and bob the same PC and leaves carol without rights. Neither a script nor an
  // upstream is set, so a permitted step ends in 503 until a test adds one.
  AssistOptions opts() {
    AssistOptions o;
    o.allow = {{"alice", "123456789"}, {"bob", "123456789"}};
    return o;
  }

  fs::path dir_, db_;
  relay::TokenLookup users_ = [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok-a") return "alice";
    if (t == "tok-b") return "bob";
    if (t == "tok-c") return "carol";
    return std::nullopt;
  };
  // The fake time in seconds. It moves when a test adds to it, and the log test finds this start
  // value in its time column.
  int64_t now_ = 1'000'000;
};

TEST_F(AssistApiTest, AllowedByOperatorPairOrOrganisationAdminOnly) {
  // carol is admin of the organisation owning 555, dave only a member.
  query(db_,
        "CREATE TABLE org_members(org INTEGER, handle TEXT, admin INTEGER);"
        "CREATE TABLE org_devices(vnid TEXT, org INTEGER, name TEXT, enrolled_at INTEGER, no_confirm INTEGER);"
        "INSERT INTO org_members VALUES(1,'carol',1),(1,'dave',0),(2,'alice',1);"
        "INSERT INTO org_devices VALUES('555',1,'pc',0,0);");
  // Replaces the fixture's lookup to bring in dave. It can be set at any time before the first
  // call, as call() passes it on anew with each request.
  users_ = [](std::string_view t) -> std::optional<std::string> {
    if (t == "tok-a") return "alice";
    if (t == "tok-c") return "carol";
    if (t == "tok-d") return "dave";
    return std::nullopt;
  };
  AssistApi api(opts());
  struct Case {
    std::string token, target;
    unsigned status;
    // Empty where the request itself is refused; the body is then not checked for a verdict.
    std::optional<bool> allowed;
  } cases[] = {
      {"tok-a", "/vn/ai/allowed?id=123456789", 200, true},    // operator pair
      {"tok-a", "/vn/ai/allowed?id=12345%2D6789", 200, false},  // decoded, another ID
      {"tok-a", "/vn/ai/allowed?x=1&id=555", 200, false},     // admin, but of another organisation
      {"tok-c", "/vn/ai/allowed?id=555", 200, true},          // admin of the owner
      {"tok-c", "/vn/ai/allowed?id=123456789", 200, false},   // the pair is alice's
      {"tok-d", "/vn/ai/allowed?id=555", 200, false},         // member, not admin
      {"tok-a", "/vn/ai/allowed", 400, {}},
      {"tok-a", "/vn/ai/allowed?id=%zz", 400, {}},
      {"nope", "/vn/ai/allowed?id=555", 401, {}},
      {"", "/vn/ai/allowed?id=555", 401, {}},
  };
  // "Not allowed" is a normal answer, status 200 with allowed false and a reason. Status 400 is
  // for a missing or undecodable id, and 401 for an unknown or absent token.
  for (const auto& c : cases) {
    auto r = call(api, "GET", c.target, "", c.token);
    EXPECT_EQ(r.status, c.status) << c.token << " " << c.target << " " << r.body;
    if (c.allowed) {
      json j = json::parse(r.body);
      EXPECT_EQ(j["allowed"], *c.allowed) << c.token << " " << c.target;
      EXPECT_TRUE(j["reason"].is_string());
    }
  }
  // The two routes take one method each here: a POST to "allowed" and a GET to "step" are refused
  // with 405, even for a caller with rights.
  EXPECT_EQ(call(api, "POST", "/vn/ai/allowed?id=555", "", "tok-c").status, 405u);
  EXPECT_EQ(call(api, "GET", "/vn/ai/step").status, 405u);
  // The admin rule holds on every step too.
  EXPECT_EQ(step(api, step_body("555"), "tok-d").status, 403u);
  // carol passes the rights check as admin of the owning organisation and then stops at 503
  // because no source of answers is configured; dave, a mere member, does not get that far.
  EXPECT_EQ(step(api, step_body("555"), "tok-c").status, 503u);
}

TEST_F(AssistApiTest, BadStepRequestsAreRefusedWithTheirReason) {
  AssistApi api(opts());
  // Each call starts from a fresh good body, so a case contains just the change its function
  // makes.
  auto with = [](std::function<void(json&)> f) {
    json j = step_body();
    f(j);
    return j.dump();
  };
  // The last two cases concern size. A history entry of 70000 letters gets an error of its own,
  // while 9u << 20 = 9437184 spaces are reported as too large and not as invalid JSON, so the
  // length has to be checked before parsing.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"not json", "body is not a JSON object"},
      {"[1]", "body is not a JSON object"},
      {with([](json& j) { j.erase("id"); }), "id is missing"},
      {with([](json& j) { j["id"] = 7; }), "id is missing"},
      {with([](json& j) { j["w"] = "1920"; }), "w must be a number of pixels"},
      {with([](json& j) { j["h"] = -1; }), "h must be a number of pixels"},
      {with([](json& j) { j["w"] = 100000; }), "w must be a number of pixels"},
      {with([](json& j) { j["image"] = "not base64!"; }), "image is not base64"},
      {with([](json& j) { j.erase("info"); }), "info must be a short text"},
      {with([](json& j) { j["history"] = "x"; }), "history must be a list"},
      {with([](json& j) { j["history"].push_back({{"role", "system"}, {"text", "x"}}); }), "unknown history role: system"},
      {with([](json& j) { j["history"].push_back({{"role", "user"}}); }), "history entries need role and text"},
      {with([](json& j) { j["history"][0]["text"] = std::string(70000, 'a'); }), "history entry too long"},
      {std::string(9u << 20, ' '), "body too large"},
  };
  for (const auto& c : cases) {
    // The caller is alice, who may use this PC, so a refusal here comes from the body and not from
    // her rights.
    auto r = call(api, "POST", "/vn/ai/step", c.body);
    EXPECT_EQ(r.status, 400u) << c.error;
    EXPECT_EQ(err(r), c.error);
  }
  // A well-formed step for a PC the caller may not use is refused before anything else.
  EXPECT_EQ(step(api, step_body("999999999")).status, 403u);
  // Together with the cases above this fixes the order of the checks: the form of the body (400),
  // then the rights (403), then whether there is a source of answers (503).
  auto none = step(api, step_body());
  EXPECT_EQ(none.status, 503u);
  EXPECT_EQ(err(none), "assistant service not configured");
}

TEST_F(AssistApiTest, ScriptAnswersInOrderPerUserAndPcAndNamesAMismatch) {
  // The first entry expects a user message without a picture; the second expects a result
  // containing "Computer" and a 1280x720 picture size. The tests below walk through both in order.
  auto script = relay::parse_script(R"([
    {"answer":{"action":{"type":"system_info"},"say":"one"},"expect":{"last_role":"user","picture":false}},
    {"answer":{"action":{"type":"done","text":"two"}},"expect":{"last_role":"result","last_contains":"Computer","w":1280,"h":720}}
  ])");
  ASSERT_TRUE(script) << script.error().text();
  auto o = opts();
  o.script = *script;
  AssistApi api(o);

  auto first = step(api, step_body());
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(json::parse(first.body)["say"], "one");
  // bob's run has a script position of its own.
  EXPECT_EQ(json::parse(step(api, step_body(), "tok-b").body)["say"], "one");

  // Meets the role and text expectations of the second entry, so the cases that use it can fail on
  // the size alone.
  json hist = json::array({{{"role", "user"}, {"text", "fix it"}}, {{"role", "result"}, {"text", "Computer: x"}}});
  struct Case {
    json body;
    std::string error;
  } mismatches[] = {
      {step_body("123456789", json::array({{{"role", "user"}, {"text", "x"}}}), "", 1280, 720),
       "ai script step 2: expected last role \"result\", got \"user\""},
      {step_body("123456789", json::array({{{"role", "result"}, {"text", "nothing"}}}), "", 1280, 720),
       "ai script step 2: expected last text with \"Computer\", got \"nothing\""},
      {step_body("123456789", hist, "", 1920, 720), "ai script step 2: expected w 1280, got 1920"},
      {step_body("123456789", hist, "", 1280, 1080), "ai script step 2: expected h 720, got 1080"},
  };
  // The first case breaks both the role and the text, and the role is the one named, so it is
  // checked first. The other three break one expectation each.
  for (const auto& m : mismatches) {
    auto r = step(api, m.body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(err(r), m.error);
  }
  // A mismatch does not use the answer up.
  auto second = step(api, step_body("123456789", hist, "", 1280, 720));
  ASSERT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(json::parse(second.body)["action"]["text"], "two");
  // alice has used both answers. The script does not start over but reports its end, so a run with
  // too many steps fails visibly.
  auto over = step(api, step_body());
  EXPECT_EQ(over.status, 500u);
  EXPECT_EQ(err(over), "ai script has no more answers");

  auto pic = relay::parse_script(R"([{"answer":{"action":{"type":"done"}},"expect":{"picture":true}}])");
  ASSERT_TRUE(pic);
  o.script = *pic;
  // A new api object with a new script starts at step 1, whatever the first one had already handed
  // out.
  AssistApi api2(o);
  EXPECT_EQ(err(step(api2, step_body())), "ai script step 1: expected a picture, got none");
  // The refused attempt before did not use up the answer, so the same entry now matches. This
  // script has no expectation about the role, which is why an empty history will do.
  EXPECT_EQ(step(api2, step_body("123456789", json::array(), "QUJD")).status, 200u);

  // A malformed script has to fail when it is parsed, before a step could run into it.
  for (const char* bad : {"{}", "[1]", R"([{"answer":{"action":"click"}}])", R"([{"answer":{"action":{}},"expect":[]}])",
                          R"([{"answer":{"action":{}},"expect":{"w":"1"}}])"})
    EXPECT_FALSE(relay::parse_script(bad)) << bad;
}

TEST_F(AssistApiTest, HourlyStepLimitPerUserOnTheInjectedClock) {
  auto o = opts();
  o.steps_per_hour = 2;
  // Ten answers without expectations, more than the test uses, so that a refusal can come from the
  // limit and not from the end of the script.
  o.script = std::vector<relay::ScriptStep>(10, relay::ScriptStep{{}, R"({"action":{"type":"done"}})"});
  AssistApi api(o, {}, [this] { return now_; });
  EXPECT_EQ(step(api, step_body()).status, 200u);
  EXPECT_EQ(call(api, "POST", "/vn/ai/step", "bad").status, 400u);  // refused steps do not count
  // Half an hour on, at 1001800, the second step is still allowed and fills the limit of 2; the
  // third at the same time gets 429.
  now_ += 1800;
  EXPECT_EQ(step(api, step_body()).status, 200u);
  auto limited = step(api, step_body());
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(step(api, step_body(), "tok-b").status, 200u);  // per user
  now_ += 1800;  // the first step is an hour old
  // At 1003600 the step from 1000000 is exactly 3600 s old and no longer counts, which leaves one
  // place. This step takes it, and the next is refused because the one from 1001800 is still
  // within the hour: the window slides and is not emptied all at once.
  EXPECT_EQ(step(api, step_body()).status, 200u);
  EXPECT_EQ(step(api, step_body()).status, 429u);
}

TEST_F(AssistApiTest, UpstreamGetsTheFormAndItsFailuresAnswer502) {
  auto o = opts();
  o.upstream = "https://model.example/step";
  std::string seen_url, seen_body;
  Result<std::pair<unsigned, std::string>> next = std::pair<unsigned, std::string>{200, R"({"action":{"type":"done"},"x":1})"};
  AssistApi api(o, {}, {}, [&](const std::string& url, const std::string& body) {
    seen_url = url, seen_body = body;
    return next;
  });
  json body = step_body();
  body["extra"] = "not forwarded";
  auto r = step(api, body);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body)["action"]["type"], "done");
  EXPECT_EQ(seen_url, "https://model.example/step");
  body.erase("extra");
  // Comparing the texts works because nlohmann::json keeps object keys sorted, so equal objects
  // dump to equal strings. The body sent on is the request without its unknown field.
  EXPECT_EQ(seen_body, body.dump());

  // The call itself fails, the status is not 200, the body is not JSON, or the action is not an
  // object. In each case the caller gets 502 with a reason that tells these groups apart.
  struct Case {
    Result<std::pair<unsigned, std::string>> up;
    std::string error;
  } cases[] = {
      {base::fail("connection refused"), "assistant service unreachable: connection refused"},
      {std::pair<unsigned, std::string>{500, "{}"}, "assistant service answered 500"},
      {std::pair<unsigned, std::string>{200, "not json"}, "assistant service gave no action"},
      {std::pair<unsigned, std::string>{200, R"({"action":"done"})"}, "assistant service gave no action"},
  };
  for (const auto& c : cases) {
    next = c.up;
    auto f = step(api, step_body());
    EXPECT_EQ(f.status, 502u) << c.error;
    EXPECT_EQ(err(f), c.error);
  }
}

TEST_F(AssistApiTest, LogStoresAsksApprovalsAndDenialsInOrder) {
  AssistApi api(opts(), {}, [this] { return now_; });
  // 900 letters of two bytes each in UTF-8, so 1800 bytes. This text is still accepted, and with
  // one more letter it is too long.
  std::string umlauts;
  for (int i = 0; i < 900; ++i) umlauts += "ä";
  struct Case {
    json body;
    unsigned status;
    std::string error;
  } cases[] = {
      {{{"id", "123456789"}, {"text", "please fix"}, {"what", "ask"}}, 200, ""},
      {{{"id", "123456789"}, {"text", "shell: [cmd] dir"}, {"what", "approve"}}, 200, ""},
      {{{"id", "123456789"}, {"text", umlauts}, {"what", "deny"}}, 200, ""},
      {{{"id", "123456789"}, {"text", umlauts + "x"}, {"what", "deny"}}, 400, "text too long"},
      {{{"id", "123456789"}, {"text", "x"}, {"what", "run"}}, 400, "what must be ask, approve or deny"},
      {{{"id", "123456789"}, {"text", 5}, {"what", "ask"}}, 400, "text is missing"},
      {{{"text", "x"}, {"what", "ask"}}, 400, "id is missing"},
  };
  for (const auto& c : cases) {
    auto r = call(api, "POST", "/vn/ai/log", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 80);
    if (c.status != 200) {
      EXPECT_EQ(err(r), c.error);
    }
  }
  EXPECT_EQ(call(api, "POST", "/vn/ai/log", "{").status, 400u);
  // The empty object would be a bad request, so 401 shows that the token is checked before the
  // body.
  EXPECT_EQ(call(api, "POST", "/vn/ai/log", "{}", "").status, 401u);
  // Three of the requests above were accepted, and the refused ones must not leave a row.
  auto rows = query(db_, "SELECT user, id, what, length(text), time FROM ai_log ORDER BY seq").rows;
  ASSERT_EQ(rows.size(), 3u);
  // "please fix" has 10 characters, and the time is the injected clock's, not the system's.
  EXPECT_EQ(rows[0], (std::vector<std::string>{"alice", "123456789", "ask", "10", "1000000"}));
  EXPECT_EQ(rows[1][2], "approve");
  EXPECT_EQ(rows[2][2], "deny");
  // SQLite's length() counts characters and not bytes, so 900 shows that the long text was stored
  // whole.
  EXPECT_EQ(rows[2][3], "900");
}

TEST(AssistOptions, TakenOutOfTheCommandLine) {
  auto dir = make_temp_dir("assist-opt");
  std::ofstream(dir / "ok.json") << R"([{"answer":{"action":{"type":"done"}}}])";
  std::ofstream(dir / "bad.json") << "[{}]";
  auto run = [](std::vector<std::string> args, int& argc) {
    // Static, because argv holds pointers into these strings and both have to stay valid after the
    // call returns. Each call replaces the content of the one before.
    static std::vector<std::string> keep;
    keep = std::move(args);
    static std::vector<char*> argv;
    argv.clear();
    for (auto& a : keep) argv.push_back(a.data());
    // Ends the array with a null pointer, as main's argv does; argc does not count it.
    argv.push_back(nullptr);
    argc = int(keep.size());
    return relay::take_assist_options(argc, argv.data());
  };
  int argc = 0;
  auto o = run({"od-relay", "--listen", "x", "--ai-allow", "al:ice:123", "--ai-steps-per-hour", "7", "--ai-script",
                (dir / "ok.json").string(), "--ai-allow", "bob:9"},
               argc);
  ASSERT_TRUE(o) << o.error().text();
  // The assistant's options and their values are taken out, and the program name, "--listen" and
  // "x" remain for the relay's own parser.
  EXPECT_EQ(argc, 3);
  // A repeated --ai-allow adds a pair and does not replace the first.
  ASSERT_EQ(o->allow.size(), 2u);
  // The split is at the first colon, so "al:ice:123" becomes the user "al" and the ID "ice:123".
  EXPECT_EQ(o->allow[0], (std::pair<std::string, std::string>{"al", "ice:123"}));
  EXPECT_EQ(o->steps_per_hour, 7u);
  ASSERT_TRUE(o->script);
  EXPECT_EQ(o->script->size(), 1u);
  // A pair without a colon or without a user, a limit that is zero, negative or followed by a
  // letter, a script that is missing or has no answer, an upstream that is not a web address, and
  // an option without its value.
  for (auto bad : std::vector<std::vector<std::string>>{{"r", "--ai-allow", "nocolon"},
                                                        {"r", "--ai-allow", ":9"},
                                                        {"r", "--ai-steps-per-hour", "0"},
                                                        {"r", "--ai-steps-per-hour", "-3"},
                                                        {"r", "--ai-steps-per-hour", "5x"},
                                                        {"r", "--ai-script", (dir / "missing.json").string()},
                                                        {"r", "--ai-script", (dir / "bad.json").string()},
                                                        {"r", "--ai-upstream", "ftp://x"},
                                                        {"r", "--ai-upstream"}})
    EXPECT_FALSE(run(bad, argc)) << bad[1] << " " << bad.back();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The routes of a running relay: a scripted step, its limit and the log table.
TEST(AssistRelay, ScriptedStepsAndLogOverHttp) {
  // Declared before the relay, so it is in place when the relay starts and is undone after the
  // relay has gone.
  ScopedEnv insecure{"VN_ALLOW_INSECURE_RELAY", "1"};
  auto dir = make_temp_dir("assist-relay");
  std::ofstream(dir / "script.json") << R"([{"answer":{"action":{"type":"done","text":"ok"},"say":"hi"}},
                                            {"answer":{"action":{"type":"done"}}}])";
  // The script has two answers but the limit is one step an hour, so alice's second step can fail
  // because of the limit alone. eve has a valid token but no allowed PC.
  RelayProcess relay({"--insecure", "--token", "alice:tok-1", "--token", "eve:tok-2", "--ai-allow", "alice:123456789",
                      "--ai-steps-per-hour", "1", "--ai-script", (dir / "script.json").string()});
  auto allowed = account::relay_api_call(relay.ws_url(), "ai/allowed?id=123456789", "tok-1", std::nullopt);
  ASSERT_TRUE(allowed) << allowed.error().text();
  ASSERT_EQ(allowed->status, 200) << allowed->body;
  EXPECT_EQ(json::parse(allowed->body)["allowed"], true);
  auto denied = account::relay_api_call(relay.ws_url(), "ai/allowed?id=123456789", "tok-2", std::nullopt);
  ASSERT_TRUE(denied);
  ASSERT_EQ(denied->status, 200) << denied->body;
  EXPECT_EQ(json::parse(denied->body)["allowed"], false);

  account::HttpOptions keep;
  // Passed to the calls that expect 429 and 403, so that the test can look at the answer's status.
  keep.keep_error_body = true;
  auto s = account::relay_api_call(relay.ws_url(), "ai/step", "tok-1", step_body().dump());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->status, 200) << s->body;
  EXPECT_EQ(json::parse(s->body)["say"], "hi");
  auto limited = account::relay_api_call(relay.ws_url(), "ai/step", "tok-1", step_body().dump(), keep);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
  // eve has not used a step yet, so she is refused for her missing right and not for the limit.
  auto forbidden = account::relay_api_call(relay.ws_url(), "ai/step", "tok-2", step_body().dump(), keep);
  ASSERT_TRUE(forbidden);
  EXPECT_EQ(forbidden->status, 403);

  // alice's step for this hour is used up, yet her log entries are accepted: logging does not
  // count against the step limit.
  for (const char* what : {"ask", "approve", "deny"}) {
    json rec = {{"id", "123456789"}, {"text", std::string("t-") + what}, {"what", what}};
    auto r = account::relay_api_call(relay.ws_url(), "ai/log", "tok-1", rec.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Reads the relay's own database file while the relay is still running, so the rows must have
  // been committed by the time each log call was answered.
  auto rows = query(relay.data() / "relay.db", "SELECT user, what, text FROM ai_log ORDER BY seq").rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"alice", "ask", "t-ask"}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"alice", "deny", "t-deny"}));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
