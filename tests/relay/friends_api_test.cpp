// The relay's contacts API on a real relay.db, read back with the client's strict readers.
#include "relay/friends_api.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>

#include "base/json.hpp"
#include "contacts/records.hpp"
#include "relay/store.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One simulated PC. The secret is what each request carries, the id is what the store hands out
// for its hash, and an empty token means the PC acts for itself without an account.
struct Device {
  std::string secret, id, name, token;
};

// Each test gets a fresh directory with one relay.db that the Store and the FriendsApi both open.
// Requests go straight into handle(), with no network between, and time moves only when a test
// advances clock_.
class FriendsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_relay::make_temp_dir("friends-api");
    store_ = std::move(*relay::Store::open(dir_ / "relay.db"));
    ASSERT_TRUE(store_->add_token("tok-anna", "anna"));
    // Both callbacks capture this and look at store_ and online_ on each call, so a test can
    // change online_ at any time and the next answer reflects it. Both members have to outlive
    // api_.
    auto api = relay::FriendsApi::open(
        dir_ / "relay.db", [this](std::string_view t) { return store_->user_for_token(t); },
        [this](const std::string& id) { return online_.count(id) != 0; }, clock_);
    ASSERT_TRUE(api) << api.error().cause;
    api_ = std::move(*api);
    a_ = device("secret-a", "PC A");
    b_ = device("secret-b", "PC B");
    c_ = device("secret-c", "PC C");
  }
  void TearDown() override {
    // The API goes first because its token lookup calls into store_. Both are closed before the
    // directory is deleted, so no open database loses its files.
    api_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Registers the secret's SHA-256 hash and keeps the id given for it. A failed registration is
  // reported but leaves an empty id, since a function returning a value cannot use ASSERT.
  Device device(std::string secret, std::string name) {
    auto id = store_->id_for_identity(relay::sha256_hex(secret));
    EXPECT_TRUE(id);
    return {std::move(secret), id.value_or(""), std::move(name), ""};
  }

  relay::ApiResponse call(const Device& d, std::string_view command, json extra = json::object()) {
    json body = {{"secret", d.secret}, {"name", d.name}};
    if (!d.token.empty()) body["token"] = d.token;
    // Extras are written last, so a test can add fields or replace the default secret, name or
    // token.
    for (auto& [k, v] : extra.items()) body[k] = v;
    return raw(command, body.dump());
  }
  // Sends the body exactly as given, which lets tests pass malformed JSON or leave out the secret
  // that call() would add.
  relay::ApiResponse raw(std::string_view command, std::string body) {
    return api_->handle({"POST", "/vn/freunde/" + std::string(command), "", std::move(body)});
  }
  // Fetches a PC's contact state and runs it through the client's reader, so a change of format on
  // the relay fails here. On failure an empty Stand comes back and the test goes on to its own
  // checks.
  friends::Stand stand(const Device& d) {
    auto r = call(d, "stand");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto s = friends::read_stand(std::string_view(r.body));
    EXPECT_TRUE(s) << (s ? "" : s.error().cause) << "\n" << r.body;
    return s.value_or(friends::Stand{});
  }
  // Writes rows through a separate SQLite connection to the same file, for states the tests set up
  // without an API command. It has to run after SetUp, when the database has been opened. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void seed(const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "relay.db").c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  std::filesystem::path dir_;
  std::unique_ptr<relay::Store> store_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::set<std::string> online_;
  std::unique_ptr<relay::FriendsApi> api_;
  Device a_, b_, c_;
};

TEST_F(FriendsApiTest, RequestAcceptAndStandInTheClientsForm) {
  online_.insert(b_.id);
  auto sent = call(a_, "anfragen", {{"an", b_.id}, {"nachricht", "Hallo, ich bin's – Anna"}});
  ASSERT_EQ(sent.status, 200u) << sent.body;
  // A one-sided request stays pending, so the answer has no "angenommen" key; it appears when the
  // other side has already asked.
  EXPECT_FALSE(json::parse(sent.body).contains("angenommen"));

  auto sa = stand(a_);
  EXPECT_TRUE(sa.ok);
  EXPECT_EQ(sa.vnid, a_.id);
  EXPECT_EQ(sa.konto, "");
  ASSERT_EQ(sa.ausgehend.size(), 1u);
  EXPECT_EQ(sa.ausgehend[0].vnid, b_.id);
  EXPECT_EQ(sa.ausgehend[0].richtung, friends::Richtung::Ausgehend);
  EXPECT_TRUE(sa.ausgehend[0].online);
  auto sb = stand(b_);
  ASSERT_EQ(sb.eingehend.size(), 1u);
  EXPECT_EQ(sb.eingehend[0].vnid, a_.id);
  EXPECT_EQ(sb.eingehend[0].name, "PC A");
  EXPECT_EQ(sb.eingehend[0].nachricht, "Hallo, ich bin's – Anna");
  // Times in this form are whole seconds. The clock has not moved yet, so this is its starting
  // value.
  EXPECT_EQ(sb.eingehend[0].wann, 1'700'000'000u);
  EXPECT_TRUE(sb.ausgehend.empty());

  // Moves the clock so that the friendship's start can be told from the request's time:
  // 1'700'000'000 + 5 gives the seit expected below.
  clock_->advance(5s);
  ASSERT_EQ(call(b_, "annehmen", {{"von", a_.id}}).status, 200u);
  sa = stand(a_);
  sb = stand(b_);
  EXPECT_TRUE(sa.ausgehend.empty());
  EXPECT_TRUE(sb.eingehend.empty());
  ASSERT_EQ(sa.freunde.size(), 1u);
  ASSERT_EQ(sb.freunde.size(), 1u);
  EXPECT_EQ(sa.freunde[0].vnid, b_.id);
  EXPECT_EQ(sa.freunde[0].name, "PC B");
  EXPECT_TRUE(sa.freunde[0].online);
  EXPECT_EQ(sa.freunde[0].seit, 1'700'000'005u);
  EXPECT_EQ(sa.freunde[0].quelle, "anfrage");
  EXPECT_EQ(sb.freunde[0].vnid, a_.id);
  // A was not put into online_, so the two sides see different online states for the same
  // friendship.
  EXPECT_FALSE(sb.freunde[0].online);

  // Removing ends it on both sides; a second removal finds nothing.
  ASSERT_EQ(call(b_, "entfernen", {{"vnid", a_.id}}).status, 200u);
  EXPECT_TRUE(stand(a_).freunde.empty());
  EXPECT_TRUE(stand(b_).freunde.empty());
  auto again = call(b_, "entfernen", {{"vnid", a_.id}});
  EXPECT_EQ(again.status, 404u);
  EXPECT_EQ(again.body, "{}");
}

TEST_F(FriendsApiTest, MutualRequestsBecomeAFriendshipAtOnce) {
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}, {"nachricht", ""}}).status, 200u);
  // B's request meets A's pending one and completes it instead of adding a second in the other
  // direction, so both pending lists end up empty.
  auto back = call(b_, "anfragen", {{"an", a_.id}, {"nachricht", ""}});
  ASSERT_EQ(back.status, 200u);
  EXPECT_EQ(json::parse(back.body)["angenommen"], true);
  auto sa = stand(a_);
  ASSERT_EQ(sa.freunde.size(), 1u);
  EXPECT_TRUE(sa.ausgehend.empty());
  EXPECT_TRUE(stand(b_).eingehend.empty());
}

TEST_F(FriendsApiTest, DeclineAndWithdrawTouchOnlyTheCallersOwnRequests) {
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  // A third PC cannot decline a request between two others.
  EXPECT_EQ(call(c_, "ablehnen", {{"von", a_.id}}).status, 404u);
  EXPECT_EQ(call(c_, "annehmen", {{"von", a_.id}}).status, 404u);
  // The sender cannot accept its own request.
  EXPECT_EQ(call(a_, "annehmen", {{"von", b_.id}}).status, 404u);
  // The three refused calls above must leave the request in place, not just return 404.
  EXPECT_EQ(stand(b_).eingehend.size(), 1u);

  ASSERT_EQ(call(b_, "ablehnen", {{"von", a_.id}}).status, 200u);
  EXPECT_TRUE(stand(a_).ausgehend.empty());
  EXPECT_TRUE(stand(b_).eingehend.empty());

  // A declined request does not bar a new one to the same PC.
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  ASSERT_EQ(call(a_, "ablehnen", {{"von", b_.id}}).status, 200u);  // withdrawn by the sender
  EXPECT_TRUE(stand(b_).eingehend.empty());
  EXPECT_EQ(call(a_, "ablehnen", {{"von", b_.id}}).status, 404u);
}

TEST_F(FriendsApiTest, RefusalsUseBareStatuses) {
  // The owner is the one who blocks: C blocks A, with 5 as the time that must come back unchanged
  // in C's list.
  seed(("INSERT INTO blocked(owner,target,seit) VALUES('" + c_.id + "','" + a_.id + "',5)").c_str());
  // This request is left pending for the 409 case below, while the one to PC D is accepted to give
  // the "already friends" case. With the eight cases A makes ten changing calls, well under the
  // rate limit.
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  Device friend_of_a = device("secret-d", "PC D");
  ASSERT_EQ(call(a_, "anfragen", {{"an", friend_of_a.id}}).status, 200u);
  ASSERT_EQ(call(friend_of_a, "annehmen", {{"von", a_.id}}).status, 200u);
  struct Case {
    const char* what;
    std::string an;
    unsigned status;
  } cases[] = {
      {"oneself", a_.id, 403},
      {"blocked by the target", c_.id, 403},
      {"unknown device", "999999999", 404},
      {"unknown handle", "@nobody", 404},
      {"unknown person key", "k:0000", 404},
      {"not an ID", "12345", 404},
      {"request already sent", b_.id, 409},
      {"already friends", friend_of_a.id, 409},
  };
  for (const auto& c : cases) {
    auto r = call(a_, "anfragen", {{"an", c.an}});
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, "{}") << c.what;
  }
  // The blocked list is the blocker's alone, in the client's form.
  auto sc = stand(c_);
  ASSERT_EQ(sc.blockiert.size(), 1u);
  EXPECT_EQ(sc.blockiert[0].vnid, a_.id);
  EXPECT_EQ(sc.blockiert[0].seit, 5u);
  EXPECT_TRUE(stand(a_).blockiert.empty());
  // The blocked request was refused without being stored, so C sees no trace of it.
  EXPECT_TRUE(stand(c_).eingehend.empty());
}

TEST_F(FriendsApiTest, ChangingCallsAreRateLimitedPerCaller) {
  int refused = 0;
  // No request exists, so the first 30 calls get 404 and still use up the allowance; the remaining
  // 10 of the 40 get 429. The clock stands still, so nothing expires during the loop.
  for (int i = 0; i < 40; ++i) refused += call(a_, "ablehnen", {{"von", b_.id}}).status == 429;
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(call(a_, "stand").status, 200u);                       // reading is not limited
  EXPECT_EQ(call(b_, "anfragen", {{"an", a_.id}}).status, 200u);   // nor another caller
  // B's request is pending by now, so the limit is the one thing stopping this call. The same call
  // succeeds once 61 seconds have passed.
  EXPECT_EQ(call(a_, "annehmen", {{"von", b_.id}}).status, 429u);
  clock_->advance(61s);
  EXPECT_EQ(call(a_, "annehmen", {{"von", b_.id}}).status, 200u);
}

TEST_F(FriendsApiTest, BadInputGetsAClearStatusAndStoresNothing) {
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  call(b_, "stand");  // each PC's name is known before the snapshot
  // The raw answers are compared at the end, so any stored request, changed name or changed time
  // would show. This relies on the clock not being advanced in this test.
  std::string before_a = call(a_, "stand").body, before_b = call(b_, "stand").body;
  // One character over the limit; 80 is accepted further down.
  std::string long_name(81, 'x');
  // error_text tells the two kinds of refusal apart: an object with an "error" string, or a bare
  // "{}".
  struct Case {
    const char* what;
    std::string command, body;
    unsigned status;
    bool error_text;
  } cases[] = {
      {"oversized body", "anfragen", json({{"secret", c_.secret}, {"an", a_.id}, {"nachricht", std::string(20000, 'x')}}).dump(), 413, true},
      {"not UTF-8", "anfragen", "{\"secret\":\"" + c_.secret + "\",\"an\":\"" + a_.id + "\",\"name\":\"\xff\"}", 400, true},
      {"not JSON", "anfragen", "{\"secret\":", 400, true},
      {"an array", "stand", "[\"" + a_.secret + "\"]", 400, true},
      {"mistyped target", "anfragen", json({{"secret", c_.secret}, {"an", 123456789}}).dump(), 400, true},
      {"mistyped secret", "stand", json({{"secret", 1}}).dump(), 400, true},
      {"name too long", "anfragen", json({{"secret", c_.secret}, {"an", a_.id}, {"name", long_name}}).dump(), 400, true},
      {"message too long", "anfragen", json({{"secret", c_.secret}, {"an", a_.id}, {"nachricht", std::string(501, 'x')}}).dump(), 400, true},
      {"unknown secret", "anfragen", json({{"secret", "not-registered"}, {"an", a_.id}}).dump(), 401, false},
      {"no secret", "stand", "{}", 401, false},
      {"unknown token", "anfragen", json({{"secret", c_.secret}, {"an", a_.id}, {"token", "tok-wrong"}}).dump(), 401, true},
      {"someone else's request", "ablehnen", json({{"secret", c_.secret}, {"von", a_.id}}).dump(), 404, false},
  };
  for (const auto& c : cases) {
    auto r = raw(c.command, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Parsing without exceptions turns a malformed answer into a value that is no object, so the
    // next check reports it with the case's name.
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.what;
    if (c.error_text) EXPECT_TRUE(j.contains("error") && j["error"].is_string()) << c.what << ": " << r.body;
    else EXPECT_EQ(r.body, "{}") << c.what;
  }
  // A name of 80 characters (not bytes) is fine.
  Device umlaut = c_;
  umlaut.name = std::string();
  // Each "ä" takes two bytes in UTF-8, so this name has 80 characters but 160 bytes and would fail
  // a limit counted in bytes.
  for (int i = 0; i < 80; ++i) umlaut.name += "ä";
  EXPECT_EQ(call(umlaut, "stand").status, 200u);
  EXPECT_EQ(call(a_, "stand").body, before_a);
  EXPECT_EQ(call(b_, "stand").body, before_b);
  EXPECT_EQ(api_->handle({"GET", "/vn/freunde/stand", "", ""}).status, 405u);
}

TEST_F(FriendsApiTest, AnAccountsFriendsFollowItOntoEveryDeviceWithTheToken) {
  Device a2 = device("secret-a2", "Laptop A");
  // Sharing one token puts both PCs into the account "anna", while each keeps its own id.
  a_.token = a2.token = "tok-anna";
  auto sa = stand(a_);
  EXPECT_EQ(sa.konto, "anna");
  EXPECT_EQ(sa.vnid, a_.id);
  EXPECT_EQ(stand(a2).vnid, a2.id);

  // B reaches the account by handle, by person key or by one of its PCs.
  ASSERT_EQ(call(b_, "anfragen", {{"an", "@anna"}}).status, 200u);
  auto in_a2 = stand(a2);
  ASSERT_EQ(in_a2.eingehend.size(), 1u);
  EXPECT_EQ(in_a2.eingehend[0].vnid, b_.id);
  // The PC's id leads to the same account that "@anna" did, so this counts as a repeat. The person
  // key below gives the same 409.
  EXPECT_EQ(call(b_, "anfragen", {{"an", a2.id}}).status, 409u);
  auto out_b = stand(b_).ausgehend;
  ASSERT_EQ(out_b.size(), 1u);
  EXPECT_EQ(out_b[0].handle, "anna");
  ASSERT_FALSE(out_b[0].person.empty());
  EXPECT_EQ(call(b_, "anfragen", {{"an", "k:" + out_b[0].person}}).status, 409u);

  online_.insert(a2.id);
  // Accepting on one PC settles it for the account, which is why the other PC lists the friend
  // too.
  ASSERT_EQ(call(a_, "annehmen", {{"von", b_.id}}).status, 200u);
  EXPECT_EQ(stand(a2).freunde.size(), 1u);
  auto fb = stand(b_).freunde;
  ASSERT_EQ(fb.size(), 1u);
  // The friend is an account and not a single PC, so there is no vnid, and the handle serves as
  // the name. The PCs are listed in geraete.
  EXPECT_EQ(fb[0].vnid, "");
  EXPECT_EQ(fb[0].handle, "anna");
  EXPECT_EQ(fb[0].name, "anna");
  // One online PC is enough for the account to count as online; A's first PC is not.
  EXPECT_TRUE(fb[0].online);
  ASSERT_EQ(fb[0].geraete.size(), 2u);
  // Keyed by id so that the test does not depend on the order of the devices.
  std::map<std::string, friends::FriendDevice> pcs;
  for (auto& g : fb[0].geraete) pcs[g.vnid] = g;
  EXPECT_EQ(pcs[a_.id].label, "PC A");
  EXPECT_FALSE(pcs[a_.id].online);
  EXPECT_EQ(pcs[a2.id].label, "Laptop A");
  EXPECT_TRUE(pcs[a2.id].online);
  // Without the token the PC answers for itself alone.
  a_.token.clear();
  // The friendship belongs to the account, so the same PC has no friends when it calls without the
  // token.
  EXPECT_TRUE(stand(a_).freunde.empty());
  EXPECT_EQ(stand(a_).konto, "");
}

TEST_F(FriendsApiTest, UnknownCommandsAnswerUnknown) {
  auto r = call(a_, "nichts");
  EXPECT_EQ(r.status, 404u);
  // Unlike the bare 404 for a missing target, an unknown command carries an error text.
  EXPECT_EQ(json::parse(r.body)["error"], "unbekannt");
}

TEST_F(FriendsApiTest, InvitationsReachOnlyAFriendsPcForOneDay) {
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  ASSERT_EQ(call(b_, "annehmen", {{"von", a_.id}}).status, 200u);
  online_.insert(a_.id);
  json invite = {{"an", b_.id}, {"titel", "Mit PC B"}, {"link", "https://meet.test/?room=1&pass=x"}};
  auto sent = call(a_, "einladen", invite);
  ASSERT_EQ(sent.status, 200u) << sent.body;
  // B is not in online_, so "zugestellt" does not depend on the receiver being online.
  EXPECT_EQ(json::parse(sent.body)["zugestellt"], true);
  // In turn: a stranger to B, an unknown id, the sender itself, and an account that is no friend.
  // All get the same empty 403, so the answer does not reveal which case applied.
  for (auto [who, an] : {std::pair{c_, b_.id}, std::pair{a_, std::string("999999999")}, std::pair{a_, a_.id},
                         std::pair{a_, std::string("@anna")}}) {
    json other = invite;
    other["an"] = an;
    auto r = call(who, "einladen", other);
    EXPECT_EQ(r.status, 403u) << an;
    EXPECT_EQ(r.body, "{}");
  }

  // Reading does not use up invitations: B's list is read again below and still holds the entry.
  auto read = [&](const Device& d) {
    auto r = call(d, "einladungen");
    EXPECT_EQ(r.status, 200u);
    auto list = friends::read_einladungen_antwort(std::string_view(r.body));
    EXPECT_TRUE(list) << r.body;
    return list.value_or(friends::EinladungenAntwort{}).einladungen;
  };
  auto got = read(b_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].vnid, a_.id);
  EXPECT_EQ(got[0].name, "PC A");
  EXPECT_EQ(got[0].titel, "Mit PC B");
  EXPECT_EQ(got[0].link, "https://meet.test/?room=1&pass=x");
  EXPECT_TRUE(got[0].online);
  EXPECT_FALSE(got[0].id.empty());
  EXPECT_TRUE(read(a_).empty());

  // Another caller's ids are left alone; the receiver's own go.
  auto foreign = call(c_, "einladung-weg", {{"ids", {got[0].id}}});
  EXPECT_EQ(foreign.status, 404u);
  EXPECT_EQ(read(b_).size(), 1u);
  // One id of the receiver's own is enough for 200; the unknown one beside it is ignored.
  EXPECT_EQ(call(b_, "einladung-weg", {{"ids", {got[0].id, "not-mine"}}}).status, 200u);
  EXPECT_TRUE(read(b_).empty());

  // At most 50 per receiver: the oldest go first.
  for (int i = 0; i < 51; ++i) {
    // Three seconds between sends means about 20 a minute, which stays under the limit of 30
    // calls. It also gives each invitation its own time, so "oldest" is well defined.
    clock_->advance(3s);
    invite["titel"] = "T" + std::to_string(i);
    ASSERT_EQ(call(a_, "einladen", invite).status, 200u) << i;
  }
  got = read(b_);
  ASSERT_EQ(got.size(), 50u);
  // T0 to T50 are 51 invitations. Storing the last pushes out T0, and the list runs from oldest to
  // newest.
  EXPECT_EQ(got.front().titel, "T1");
  EXPECT_EQ(got.back().titel, "T50");
  // The newest invitation was sent at the current clock time, so one second past a day expires the
  // whole list.
  clock_->advance(24h + 1s);
  EXPECT_TRUE(read(b_).empty());
}

TEST_F(FriendsApiTest, InvitationInputIsCheckedBeforeAnythingIsStored) {
  // The friendship comes first so that a refused invitation below fails on its input with 400 and
  // not on the missing friendship with 403.
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  ASSERT_EQ(call(b_, "annehmen", {{"von", a_.id}}).status, 200u);
  json many = json::array();
  for (int i = 0; i < 51; ++i) many.push_back("id" + std::to_string(i));
  struct Case {
    const char* what;
    std::string command;
    json extra;
    unsigned status;
  } cases[] = {
      {"title too long", "einladen", {{"an", b_.id}, {"titel", std::string(201, 't')}, {"link", "https://m/"}}, 400},
      {"link too long", "einladen", {{"an", b_.id}, {"link", "https://m/" + std::string(2040, 'l')}}, 400},
      {"no link", "einladen", {{"an", b_.id}}, 400},
      {"mistyped link", "einladen", {{"an", b_.id}, {"link", 5}}, 400},
      {"too many ids", "einladung-weg", {{"ids", many}}, 400},
      {"ids not a list", "einladung-weg", {{"ids", "a"}}, 400},
      {"an id that is no text", "einladung-weg", {{"ids", {1}}}, 400},
      {"no ids", "einladung-weg", {{"ids", json::array()}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(call(a_, c.command, c.extra).status, c.status) << c.what;
  // The invitations were addressed to B, so B's list is where a wrongly stored one would appear.
  auto r = call(b_, "einladungen");
  EXPECT_EQ(json::parse(r.body)["einladungen"], json::array());
}

TEST_F(FriendsApiTest, OnlineGivesStatesToAllAndNamesOnlyForOwnAndFriendsPcs) {
  a_.token = "tok-anna";
  ASSERT_EQ(call(a_, "anfragen", {{"an", b_.id}}).status, 200u);
  // A asked with the token, so the request comes from the account and B accepts it by handle.
  ASSERT_EQ(call(b_, "annehmen", {{"von", "@anna"}}).status, 200u);
  api_->note_host(b_.id, true, "Werkstatt");
  api_->note_host(c_.id, true, "Fremder PC");
  clock_->advance(2s);
  // C goes offline two seconds after coming online. That moment is reported as "seen" in
  // milliseconds: 1'700'000'002 seconds become 1'700'000'002'000.
  api_->note_host(c_.id, false, "");
  online_.insert(b_.id);
  auto get = [&](std::string query, std::string auth = "") {
    auto r = api_->handle({"GET", "/vn/online?" + query, auth, ""});
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  // "12ab" and "1234" do not have the form of an id and are dropped without an error, so five
  // entries give three answers.
  std::string ids = "ids=" + a_.id + "," + b_.id + ",12ab,1234," + c_.id;
  json anon = get(ids);
  ASSERT_EQ(anon["ids"].size(), 3u) << anon;
  // Comparing the whole object also proves that an anonymous caller gets no "name" key. "seen" is
  // 0 while the PC is online.
  EXPECT_EQ(anon["ids"][b_.id], json({{"online", true}, {"seen", 0}}));
  EXPECT_EQ(anon["ids"][c_.id], json({{"online", false}, {"seen", 1'700'000'002'000}}));

  json mine = get(ids, "Bearer tok-anna");
  EXPECT_EQ(mine["ids"][a_.id]["name"], "PC A");
  // The name given to note_host is shown here, not the "PC B" that B sent with its own calls.
  EXPECT_EQ(mine["ids"][b_.id]["name"], "Werkstatt");
  EXPECT_FALSE(mine["ids"][c_.id].contains("name"));

  // Encoded commas, and at most 200 IDs.
  EXPECT_EQ(get("ids=" + a_.id + "%2C" + b_.id)["ids"].size(), 2u);
  std::string lots = "ids=";
  // 250 well-formed ids and a trailing comma. Ids need not belong to a registered PC to be
  // answered, and those past the first 200 are cut off without an error.
  for (int i = 0; i < 250; ++i) lots += std::to_string(100000000 + i) + ",";
  EXPECT_EQ(get(lots)["ids"].size(), 200u);

  // A wrong token is refused outright; the caller is not treated as anonymous instead.
  EXPECT_EQ(api_->handle({"GET", "/vn/online?" + ids, "Bearer wrong", ""}).status, 401u);
  EXPECT_EQ(api_->handle({"POST", "/vn/online?" + ids, "", ""}).status, 405u);
  EXPECT_EQ(api_->handle({"GET", "/vn/online", "", ""}).status, 400u);
  EXPECT_EQ(api_->handle({"GET", "/vn/online?ids=%zz", "", ""}).status, 400u);
}

}  // namespace
