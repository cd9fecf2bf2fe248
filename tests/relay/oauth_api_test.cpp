// The relay's sign-in and feedback endpoints in-process, on a clock the test
// moves: codes expire, failed tries lock an address (never an account) for a while,
// and feedback is cut, stored and limited per address.
#include "relay/feedback_api.hpp"
#include "relay/oauth_api.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "account/browser_login.hpp"
#include "base/json.hpp"
#include "relay/org_api.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string enc(const std::string& s) { return browser_login::percent_encode(s); }

// Each test gets a fresh database in its own temporary directory with two accounts, and an API
// that reads the test's clock, so advance() is what ages codes and locks. A failed ASSERT in SetUp
// keeps the test body from running on a half-built fixture.
class OauthApiClock : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"od-oauth"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<relay::OauthApi> api_;
  // post() sends only the challenge derived from this value and exchange() sends the value itself,
  // so both must use the same one for a code to be redeemed.
  const std::string verifier_ = browser_login::random_token(48);
  const std::string redirect_ = "http://127.0.0.1:5000/callback";

  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path / "relay.db").c_str(), &db), SQLITE_OK);
    // The tables must exist before the INSERT, and the account rows before their passwords are
    // set.
    ASSERT_TRUE(relay::ensure_org_tables(db));
    ASSERT_EQ(sqlite3_exec(db, "INSERT INTO accounts(handle,person,name,email) VALUES('ilse','p1','Ilse','ilse@o.de'),"
                               "('tom','p2','Tom','tom@o.de')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ASSERT_TRUE(relay::set_account_password(dir_.path, "ilse@o.de", "richtig-richtig"));
    ASSERT_TRUE(relay::set_account_password(dir_.path, "tom@o.de", "auch-richtig"));
    // Setting a password does not create an account: an address without a row is refused.
    EXPECT_FALSE(relay::set_account_password(dir_.path, "nobody@o.de", "richtig-richtig"));
    auto api = relay::OauthApi::open(dir_.path / "relay.db", clock_);
    ASSERT_TRUE(api);
    api_ = std::move(*api);
  }

  // Without workers the answer comes before handle() returns.
  relay::ApiResponse call(const relay::ApiRequest& req) {
    // Status 0 stays in place if no answer came, so a missing answer fails the caller's status
    // check.
    relay::ApiResponse out{0, ""};
    api_->handle(req, [&out](relay::ApiResponse r) { out = std::move(r); });
    return out;
  }
  // Submits the sign-in form with consent already given. The outcome shows in the status: 303 with
  // a Location carrying the code, 200 with the page again after a wrong password, 429 when turned
  // away. `from` is the client address that failures are counted against.
  relay::ApiResponse post(const std::string& email, const std::string& password, const std::string& from = "10.0.0.1") {
    std::string body = "client_id=ondara-desktop&response_type=code&redirect_uri=" + enc(redirect_) +
                       "&code_challenge=" + browser_login::code_challenge(verifier_) +
                       "&state=s1&email=" + enc(email) + "&password=" + enc(password) + "&decision=allow";
    return call({"POST", "/vn/oauth/start", "", body, from});
  }
  static std::string location(const relay::ApiResponse& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Location") return v;
    return "";
  }
  unsigned exchange(const std::string& loc) {
    // Without a '?' find() gives npos, and npos + 1 wraps to 0, so the whole string is searched.
    // An empty location therefore ends as an empty code rather than an exception.
    auto code = browser_login::query_param(loc.substr(loc.find('?') + 1), "code").value_or("");
    // Unlike the form sent by post(), this body is JSON. It repeats the redirect address and
    // client id the code was issued for.
    json body = {{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", verifier_},
                 {"redirect_uri", redirect_}, {"client_id", "ondara-desktop"}, {"device", "PC"}};
    return call({"POST", "/vn/oauth/token", "", body.dump(), "10.0.0.1"}).status;
  }
};

TEST_F(OauthApiClock, ACodeLivesSixtySeconds) {
  auto first = post("ilse@o.de", "richtig-richtig");
  ASSERT_EQ(first.status, 303u);
  clock_->advance(59s);
  EXPECT_EQ(exchange(location(first)), 200u);
  auto second = post("ilse@o.de", "richtig-richtig");
  // The second code is issued at 59 s on the clock and tried at 119 s, at an age of exactly 60 s.
  // Together with the first one, redeemed at 59 s, this pins the limit: the sixtieth second is
  // already too late.
  clock_->advance(60s);
  EXPECT_EQ(exchange(location(second)), 400u);
}

// Five failures from one address, on unknown and known accounts alike, lock that address
// for 15 minutes: even the right password gets 429 with Retry-After and the page.
TEST_F(OauthApiClock, FiveFailuresLockTheAddressForFifteenMinutes) {
  // Four failures on accounts that do not exist, then a fifth on a real one. The fifth is still
  // answered with the ordinary error page; the lock shows from the sixth request on.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(post("x" + std::to_string(i) + "@o.de", "falsch", "10.0.0.7").status, 200u);
  auto wrong = post("ilse@o.de", "falsch", "10.0.0.7");
  EXPECT_EQ(wrong.status, 200u);
  EXPECT_NE(wrong.body.find("E-Mail oder Passwort ist falsch."), std::string::npos);
  // Tom has no failed try of his own, so only the address can be the reason for this refusal. The
  // clock has not moved since the fifth failure, hence the full 900 s.
  auto locked = post("tom@o.de", "auch-richtig", "10.0.0.7");
  EXPECT_EQ(locked.status, 429u);
  EXPECT_NE(std::find(locked.headers.begin(), locked.headers.end(), std::pair<std::string, std::string>{"Retry-After", "900"}),
            locked.headers.end());
  EXPECT_TRUE(location(locked).empty());
  EXPECT_NE(locked.body.find("Zu viele Fehlversuche"), std::string::npos);
  EXPECT_EQ(post("tom@o.de", "auch-richtig", "10.0.0.8").status, 303u) << "another address is not locked";

  // Exactly 15 minutes later the lock is over, with no extra second needed.
  clock_->advance(15min);
  EXPECT_EQ(post("tom@o.de", "auch-richtig", "10.0.0.7").status, 303u);
}

// Anyone who knows an e-mail address may try wrong passwords for it from as many
// addresses as they like: those addresses get locked, the account never, and its owner
// signs in from their own address meanwhile.
TEST_F(OauthApiClock, OthersWrongTriesNeverLockOutTheOwner) {
  for (int a = 0; a < 5; ++a)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(post("ILSE@o.de", "falsch-" + std::to_string(i), "10.0.1." + std::to_string(a)).status, 200u);
  for (int a = 0; a < 5; ++a)
    EXPECT_EQ(post("ilse@o.de", "richtig-richtig", "10.0.1." + std::to_string(a)).status, 429u) << a;
  auto own = post("ilse@o.de", "richtig-richtig", "10.0.0.1");
  ASSERT_EQ(own.status, 303u);
  EXPECT_EQ(exchange(location(own)), 200u);
}

TEST_F(OauthApiClock, FailuresSpreadOverMoreThanTheWindowDoNotLock) {
  // The failures fall at 0, 4, 8 and so on up to 28 minutes: eight in all, but any five in a row
  // span 16 minutes.
  for (int i = 0; i < 8; ++i) {
    post("ilse@o.de", "falsch");
    clock_->advance(4min);
  }
  EXPECT_EQ(post("ilse@o.de", "richtig-richtig").status, 303u);
}

// With hash workers the answer waits for the check; an address with two checks in flight,
// and anyone once the workers' queue is full, gets 429 with Retry-After at once, and a
// lock-out answers 429 too.
TEST_F(OauthApiClock, SignInsWaitForTheWorkersAndFloodsGet429) {
  // Stands in for the worker pool: a job runs only when the test calls it, which lets the test
  // look at the state while checks are pending.
  std::vector<std::function<void()>> queued;
  constexpr std::size_t kRoom = 3;
  // The first function takes a job or returns false when there is no room. The second is handed
  // the delivery of the answer and runs it on the spot, so calling a job also fills its slot in
  // `got`.
  relay::HashWorkers workers{[&](std::function<void()> job) {
                               if (queued.size() >= kRoom) return false;
                               queued.push_back(std::move(job));
                               return true;
                             },
                             [](std::function<void()> f) { f(); }};
  auto api = relay::OauthApi::open(dir_.path / "relay.db", clock_, {}, workers);
  ASSERT_TRUE(api);
  std::vector<std::optional<relay::ApiResponse>> got;
  auto send = [&](const std::string& password, const std::string& from) {
    std::string body = "client_id=ondara-desktop&response_type=code&redirect_uri=" + enc(redirect_) +
                       "&code_challenge=" + browser_login::code_challenge(verifier_) +
                       "&state=s1&email=ilse%40o.de&password=" + enc(password) + "&decision=allow";
    // The slot is added before handle() because a refusal is answered inside that call. The
    // callback keeps an index, not a reference to the slot, since later sends may reallocate the
    // vector.
    got.emplace_back();
    (*api)->handle({"POST", "/vn/oauth/start", "", body, from},
                   [&got, i = got.size() - 1](relay::ApiResponse r) { got[i] = std::move(r); });
  };
  auto retry_after = [](const relay::ApiResponse& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Retry-After") return v;
    return std::string();
  };
  send("falsch", "10.0.0.1");
  send("falsch", "10.0.0.1");
  // The queue holds two of three jobs here, so this refusal comes from the limit per address. The
  // next send takes the last place, and the one after it is refused although its address has
  // nothing in flight.
  send("falsch", "10.0.0.1");  // a third from one address
  send("richtig-richtig", "10.0.0.2");
  send("falsch", "10.0.0.3");  // the queue is full
  EXPECT_FALSE(got[0]);
  EXPECT_FALSE(got[1]);
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->status, 429u);
  EXPECT_EQ(retry_after(*got[2]), "1");
  EXPECT_FALSE(got[3]);
  ASSERT_TRUE(got[4]);
  EXPECT_EQ(got[4]->status, 429u);
  EXPECT_EQ(retry_after(*got[4]), "1");
  ASSERT_EQ(queued.size(), kRoom);
  // Taking the jobs out first leaves `queued` empty, with room for the sends that follow.
  for (auto& job : std::exchange(queued, {})) job();
  ASSERT_TRUE(got[0] && got[1] && got[3]);
  EXPECT_EQ(got[0]->status, 200u);
  EXPECT_NE(got[0]->body.find("E-Mail oder Passwort ist falsch."), std::string::npos);
  EXPECT_EQ(got[3]->status, 303u);
  // Three more failures lock the address: its next try is not checked at all.
  for (int i = 0; i < 3; ++i) {
    // Running each job before the next send keeps one check in flight, below the limit of two.
    // With the two failures checked above, these three make five.
    send("falsch", "10.0.0.1");
    for (auto& job : std::exchange(queued, {})) job();
  }
  send("richtig-richtig", "10.0.0.1");
  EXPECT_TRUE(queued.empty());
  ASSERT_TRUE(got.back());
  EXPECT_EQ(got.back()->status, 429u);
  EXPECT_EQ(retry_after(*got.back()), "900");
}

class FeedbackRelay : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"od-feedback"};
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::unique_ptr<relay::FeedbackApi> api_;
  void SetUp() override {
    auto api = relay::FeedbackApi::open(dir_.path / "relay.db", clock_);
    ASSERT_TRUE(api);
    api_ = std::move(*api);
  }
  unsigned send(const json& body, const std::string& from = "10.0.0.1") {
    return api_->handle({"POST", "/vn-feedback", "", body.dump(), from}).status;
  }
  // Reads the table over a connection of its own, oldest row first. Tests index the columns in
  // SELECT order: 0 kind, 1 text, 2 contact, 6 os, 7 remote.
  std::vector<std::vector<std::string>> rows() {
    sqlite3* db = nullptr;
    sqlite3_open((dir_.path / "relay.db").c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind,text,contact,version,vnid,device,os,remote FROM feedback ORDER BY id", -1, &s,
                       nullptr);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.emplace_back();
      for (int i = 0; i < 8; ++i) out.back().push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
};

TEST_F(FeedbackRelay, StoresTheMembersCutToTheirLimits) {
  std::string long_text;
  for (int i = 0; i < 4100; ++i) long_text += "ä";
  json body = {{"kind", "fehler"}, {"text", long_text}, {"contact", std::string(300, 'c')}, {"version", "0.42.60"},
               {"id", "123456789"}, {"device", "PC"},    {"os", "Linux"}};
  EXPECT_EQ(send(body), 200u);
  EXPECT_EQ(api_->handle({"POST", "/vn-feedback", "", body.dump(), "10.0.0.1"}).body, "{}");
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  // "ä" takes two bytes in UTF-8, so 4100 of them are 8200 bytes and the cut leaves 8000. A limit
  // counted in bytes would leave 4000.
  EXPECT_EQ(r[0][1].size(), 4000u * 2) << "4000 characters";
  EXPECT_EQ(r[0][2].size(), 200u);
  EXPECT_EQ(r[0][0], "fehler");
  EXPECT_EQ(r[0][6], "Linux");
  EXPECT_EQ(r[0][7], "10.0.0.1");
}

TEST_F(FeedbackRelay, RefusesMalformedOrOversizedBodiesAndLimitsEachAddress) {
  // In turn: no JSON, not an object, text that is not a string, an unknown kind, blank text, and a
  // byte that is not valid UTF-8.
  for (std::string bad : {std::string("not json"), std::string("[]"), std::string(R"({"kind":"idee","text":5})"),
                          std::string(R"({"kind":"spam","text":"x"})"), std::string(R"({"kind":"idee","text":"  "})"),
                          std::string("{\"kind\":\"idee\",\"text\":\"\xff\"}")})
    EXPECT_EQ(api_->handle({"POST", "/vn-feedback", "", bad, "10.0.0.1"}).status, 400u) << bad;
  // A body of over 70 KiB is refused outright instead of having its text cut to 4000 characters.
  std::string huge = json({{"kind", "idee"}, {"text", std::string(70 * 1024, 'x')}}).dump();
  EXPECT_EQ(api_->handle({"POST", "/vn-feedback", "", huge, "10.0.0.1"}).status, 413u);
  EXPECT_EQ(api_->handle({"GET", "/vn-feedback", "", "", "10.0.0.1"}).status, 405u);
  EXPECT_TRUE(rows().empty());

  json ok = {{"kind", "idee"}, {"text", "mehr Farbe"}};
  // The eight refused requests above came from this same address and used up none of its
  // allowance: ten messages still pass and the eleventh gets 429.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(send(ok), 200u);
  EXPECT_EQ(send(ok), 429u);
  EXPECT_EQ(send(ok, "10.0.0.2"), 200u);
  clock_->advance(10min);
  EXPECT_EQ(send(ok), 200u);
  // Ten, one from the second address and one after the wait; the message answered with 429 was not
  // stored.
  EXPECT_EQ(rows().size(), 12u);
}

}  // namespace
