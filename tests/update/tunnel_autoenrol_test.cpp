/*
 * Runs the tunnel auto-enrol logic against Fake, an in-memory world whose hooks read and change
 * plain fields and record what was called. The tick cases go through auto_enrol_tick, the relay
 * tests call relay_tunnel_check and the attempt tests call enrol_step directly. All of them share
 * one AutoEnrolState, where a job queued from a setup key or a relay answer waits until a step
 * enrols the PC, gives up or finds the token expired. Tests set the fields first, move the manual
 * clock themselves and then compare logs, audits and counters.
 */
#include "update/tunnel_autoenrol.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "update/tunnel_enrol_attempt.hpp"

namespace {

using namespace setup_service;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr uint64_t kT0 = 1'700'000'000;

// The job's whole world in memory; every call is recorded.
struct Fake {
  base::ManualClock clock;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, json>> audits;
  // What the code stores and what it loads are kept apart, here and for the owner below, so a test
  // can tell a job written now from one found after a service restart.
  std::optional<TunnelJob> stored, to_load;
  bool store_fails = false;
  int deletes = 0;
  std::optional<StoredOrg> owner, owner_to_load;
  int owner_stores = 0;
  bool flag = false, wake_ok = true;
  int wakes = 0;
  std::optional<GatewayAuthRecord> gateway;
  std::string id = "123456789";
  bool enrolled = false, enrol_busy = false, key_since = false;
  std::optional<std::string> pin = "sha256:" + std::string(64, 'b');
  // Used up front to back; once empty, a query is answered with a default PendingEnrol, which
  // means that nothing is pending.
  std::deque<Result<PendingEnrol>> answers;
  std::vector<std::pair<std::string, std::optional<std::string>>> queries;
  // Organisation 7 is not polled periodically, so cases that leave this default see no queries
  // beyond the ones they cause.
  Result<uint64_t> owner_fetch = 7;
  int owner_fetches = 0;
  std::optional<SetupKey> setup_key;
  int setup_removed = 0, claims = 0, applied = 0;
  std::string claimed_name;
  Result<ClaimAnswer> claim_answer = ClaimAnswer{};
  Result<std::vector<std::string>> unenrol_result = std::vector<std::string>{"config.json", "device.key"};
  int unenrols = 0;
  TunnelInstallOutcome install{TunnelInstallOutcome::Kind::AlreadyInstalled, {}};
  Status wait_id = base::ok();
  // Enrol results in turn; an exit 0 or 3 enrols the PC, exit 0 also activates its service.
  std::deque<Result<TunnelRun>> enrol_runs;
  std::vector<std::vector<std::string>> runs;
  std::optional<SvcState> svc;
  Result<std::string> activate_result = std::string("service OndaraTunnel: automatic, running");
  int activations = 0;

  // The hooks set up below capture this, so a copied or moved Fake would go on changing the fields
  // of the old one; each test works on its Fake in place.
  AutoEnrolWorld w;
  AutoEnrolState s;

  // The clock's own time starts at 1000 s and its wall time at kT0, so a value taken from the
  // wrong one is far off and shows up in the checks.
  Fake() : clock(base::Clock::time_point(1000s), std::chrono::system_clock::time_point(std::chrono::seconds(kT0))) {
    w.clock = &clock;
    w.log = [this](const std::string& l) { logs.push_back(l); };
    w.audit = [this](std::string_view e, const json& d) { audits.emplace_back(std::string(e), d); };
    w.load_job = [this] { return to_load; };
    w.store_job = [this](const TunnelJob& j) -> Status {
      if (store_fails) return base::fail("disk full");
      stored = j;
      return base::ok();
    };
    w.delete_job = [this] {
      ++deletes;
      stored.reset();
    };
    w.load_owner = [this] { return owner_to_load; };
    w.store_owner = [this](uint64_t o, uint64_t t) {
      ++owner_stores;
      owner = StoredOrg{o, t};
    };
    // Reads and clears in one step, so a push is handed out once.
    w.take_check_flag = [this] { return std::exchange(flag, false); };
    w.write_wake = [this] {
      ++wakes;
      return wake_ok;
    };
    w.gateway_auth = [this] { return gateway; };
    w.published_id = [this] { return id; };
    w.enrolled = [this] { return enrolled; };
    w.device_pin = [this] { return pin; };
    w.enrol_running = [this] { return enrol_busy; };
    w.device_key_since = [this](uint64_t) { return key_since; };
    w.query_pending = [this](const std::string& i, const std::optional<std::string>& p) -> Result<PendingEnrol> {
      // Recorded before the answer is chosen, so failed queries count too.
      queries.emplace_back(i, p);
      if (answers.empty()) return PendingEnrol{};
      auto a = answers.front();
      answers.pop_front();
      return a;
    };
    w.fetch_owner_org = [this] {
      ++owner_fetches;
      return owner_fetch;
    };
    w.pending_setup = [this] { return setup_key; };
    w.remove_pending_setup = [this] {
      ++setup_removed;
      setup_key.reset();
    };
    w.claim = [this](const SetupKey&, const std::string&, const std::string& name) -> Result<ClaimAnswer> {
      ++claims;
      claimed_name = name;
      if (!claim_answer) return std::unexpected(claim_answer.error());
      ClaimAnswer a = *claim_answer;
      // Whatever the test put in, apply is set here, so applied rises only when the code under
      // test really applies the settings.
      a.apply = [this] { ++applied; };
      return a;
    };
    w.device_name = [] { return std::string("werkstatt-pc"); };
    w.unenrol = [this] {
      ++unenrols;
      if (unenrol_result) enrolled = false;
      return unenrol_result;
    };
    w.install_inactive = [this] { return install; };
    w.wait_for_id = [this](const std::string&) { return wait_id; };
    w.run_tunnel = [this](const std::vector<std::string>& args) -> Result<TunnelRun> {
      runs.push_back(args);
      Result<TunnelRun> r = enrol_runs.empty() ? Result<TunnelRun>(TunnelRun{0, "enrolled\n"}) : enrol_runs.front();
      if (!enrol_runs.empty()) enrol_runs.pop_front();
      // The result is tested first, since a failed start carries no exit code and must leave the
      // enrolment state alone. SvcState holds automatic, then running: exit 3 stores false for
      // both, which is what later calls for an activation.
      if (r && (r->exit_code == 0 || r->exit_code == 3)) {
        enrolled = true;
        svc = SvcState{r->exit_code == 0, r->exit_code == 0};
      }
      return r;
    };
    w.service_state = [this] { return svc; };
    w.activate = [this]() -> Result<std::string> {
      ++activations;
      if (activate_result) svc = SvcState{true, true};
      return activate_result;
    };
  }
  void tick() { auto_enrol_tick(s, w); }
  void later(std::chrono::seconds d) { clock.advance(d); }
  uint64_t now() const { return unix_now(w); }
  // Compares whole lines, so the wording of a log line is part of what these tests hold fixed;
  // count_logged matches by prefix instead.
  bool logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  int count_logged(const std::string& prefix) const {
    return int(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& a : audits) out.push_back(a.first);
    return out;
  }
};

// "odt1." + base64url(payload) + ".sig".
std::string token_with(const std::string& payload) {
  return "odt1." + base::base64url_encode(base::as_bytes(payload)) + ".c2ln";
}

// The default token has no readable payload, so its life falls back to 600 s.
PendingEnrol token_answer(const std::string& t = "odt1.x.y") { return {PendingEnrol::Kind::Token, t, {18}}; }

struct TickCase {
  const char* name;
  std::function<void(Fake&)> run;
};

const std::vector<TickCase> kTickCases = {
    {"a setup key waits for the PC id and says so once",
     [](Fake& f) {
       f.setup_key = SetupKey{"ABCDEF12", "", "ask"};
       f.id.clear();
       f.tick();
       f.tick();
       EXPECT_EQ(f.claims, 0);
       EXPECT_EQ(f.count_logged("setup: job waiting"), 1);
       EXPECT_TRUE(f.queries.empty()) << "no tunnel check while a setup job waits";
     }},
    {"a setup key the relay calls unknown is deleted",
     [](Fake& f) {
       f.setup_key = SetupKey{"ABCDEF12", "  Empfang ", "ask"};
       // This error is final and the setup key is removed; the next case shows that another error
       // keeps it for a retry.
       f.claim_answer = base::fail("Code unbekannt oder abgelaufen");
       f.tick();
       EXPECT_EQ(f.claimed_name, "Empfang");
       EXPECT_TRUE(f.logged("WARN  setup: redeeming the code failed: Code unbekannt oder abgelaufen - setup job deleted"));
       EXPECT_EQ(f.setup_removed, 1);
     }},
    {"another redemption error is retried after 30 s; the device name stands in for an empty one",
     [](Fake& f) {
       f.setup_key = SetupKey{"ABCDEF12", "", "ask"};
       // The timeout is the inner text and the context is wrapped round it; the log line shows
       // just the outer one.
       f.claim_answer = std::unexpected(Error("timed out").with_context("setup/claim"));
       f.tick();
       EXPECT_EQ(f.claimed_name, "werkstatt-pc");
       EXPECT_TRUE(f.logged("setup: redeeming the code failed: setup/claim - next try in 30 s"));
       // The retry is due at exactly 30 s: at 29 s there is still one claim, one second later
       // there are two.
       f.later(29s);
       f.tick();
       EXPECT_EQ(f.claims, 1);
       f.later(1s);
       f.tick();
       EXPECT_EQ(f.claims, 2);
       EXPECT_EQ(f.setup_removed, 0);
     }},
    {"a setup key without a tunnel part: settings applied, job deleted, owner recorded, no tunnel line",
     [](Fake& f) {
       f.setup_key = SetupKey{"ABCDEF12", "", "ask"};
       // No token, owner organisation 7: the settings are applied and the setup key is spent, but
       // no enrol job may arise.
       f.claim_answer = ClaimAnswer{std::nullopt, 7, {}};
       f.tick();
       EXPECT_EQ(f.applied, 1);
       EXPECT_EQ(f.setup_removed, 1);
       EXPECT_FALSE(f.s.job);
       EXPECT_EQ(f.owner, (StoredOrg{7, kT0}));
       EXPECT_EQ(f.count_logged("tunnel:"), 0);
       EXPECT_TRUE(f.audits.empty());
     }},
    {"a setup key with a token: queued, stored, audited and enrolled in the same tick",
     [](Fake& f) {
       f.setup_key = SetupKey{"ABCDEF12", "", "ask"};
       // The token arrives with spaces around it and is trimmed before it reaches od-tunnel. Its
       // payload gives no usable times, hence the 600 s in the log and the audit.
       f.claim_answer = ClaimAnswer{TunnelToken{" odt1.abc.def ", {18, 25}}, 18, {}};
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: setup key carries a tunnel enrol token (organisations [18, 25]) - handed to the "
                            "Ondara service, valid 600 s"));
       ASSERT_GE(f.audits.size(), 1u);
       EXPECT_EQ(f.audits[0].second, (json{{"by", "ondara service"}, {"orgs", {18, 25}}, {"valid_s", 600},
                                           {"vnid", "123456789"}}));
       // Queued, tried and done within one tick: a job made from a setup key does not wait for the
       // next one.
       EXPECT_EQ(f.events(), (std::vector<std::string>{"auto_enrol_queued", "auto_enrol_attempt", "auto_enrol_done"}));
       ASSERT_EQ(f.runs.size(), 1u);
       EXPECT_EQ(f.runs[0], (std::vector<std::string>{"enrol", "odt1.abc.def"}));
       EXPECT_FALSE(f.s.job);
       EXPECT_EQ(f.deletes, 1);
       EXPECT_EQ(f.applied, 1);
     }},
    {"a pushed check asks at once and logs its answer",
     [](Fake& f) {
       f.flag = true;
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: the relay asks for a tunnel check (PC marked / unmarked / tunnel switched on / "
                            "test) - checking now"));
       ASSERT_EQ(f.queries.size(), 1u);
       EXPECT_EQ(f.queries[0].second, std::nullopt) << "a PC that is not enrolled sends no pin";
       EXPECT_TRUE(f.logged("tunnel: check requested by the relay (push) - no tunnel enrolment pending for this PC"));
       EXPECT_EQ(f.wakes, 0);
     }},
    {"a failed pushed check gets one retry 60 s later",
     [](Fake& f) {
       // The second failure uses up the single retry, so even 600 s later nothing is asked again.
       f.answers = {base::fail("relay: /pending asked too often (429)"), base::fail("offline")};
       f.flag = true;
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: check requested by the relay failed: relay: /pending asked too often (429) - one "
                            "more try in 60 s (nothing changed)"));
       f.later(59s);
       f.tick();
       EXPECT_EQ(f.queries.size(), 1u);
       f.later(1s);
       f.tick();
       EXPECT_EQ(f.queries.size(), 2u);
       EXPECT_TRUE(f.logged("tunnel: check requested by the relay failed: offline - the regular checks remain (nothing "
                            "changed)"));
       f.later(600s);
       f.tick();
       EXPECT_EQ(f.queries.size(), 2u);
     }},
    {"an enrolled PC wakes its tunnel on a push and sends its pin",
     [](Fake& f) {
       f.enrolled = true;
       f.flag = true;
       f.tick();
       EXPECT_EQ(f.wakes, 1);
       ASSERT_EQ(f.queries.size(), 1u);
       EXPECT_EQ(f.queries[0].second, f.pin);
       EXPECT_TRUE(f.logged("tunnel: check requested by the relay (push) - the relay still knows this PC's tunnel key, "
                            "nothing to do"));
     }},
    {"a push during a job waits for it, and is dropped when the job enrols",
     [](Fake& f) {
       // Claimed 30 s ago, valid for another 570 s, one attempt made, next try in 20 s. The push
       // comes at 5 s and has to wait; the run starts at 5 + 15 = 20 s and succeeds, which leaves
       // nothing for the push to ask.
       f.to_load = TunnelJob{"odt1.a.b", {18}, "123456789", kT0 - 30, kT0 + 570, 1, kT0 + 20};
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: enrol job of PC 123456789 from before the service restart found (attempts so far "
                            "1) - continuing"));
       EXPECT_TRUE(f.runs.empty()) << "the stored next_try holds";
       f.flag = true;
       f.later(5s);
       f.tick();
       EXPECT_EQ(f.count_logged("tunnel: the relay asks for a tunnel check"), 1);
       EXPECT_TRUE(f.queries.empty());
       f.later(15s);
       f.tick();
       EXPECT_EQ(f.runs.size(), 1u);
       EXPECT_FALSE(f.s.job);
       EXPECT_FALSE(f.s.push_pending);
       f.later(5s);
       f.tick();
       EXPECT_TRUE(f.queries.empty());
       ASSERT_FALSE(f.audits.empty());
       // Counts the attempt from before the restart as well: 1 + 1.
       EXPECT_EQ(f.audits.back().second["attempts"], 2);
     }},
    {"gateway refusals: two never ask, three fresh ones ask once an hour",
     [](Fake& f) {
       f.enrolled = true;
       // The first number is the count of refusals in a row, the last one the time of the latest
       // refusal. Asking takes at least 3 refusals, the latest no more than 600 s old: 601 s is
       // too old, and 61 s ahead of the clock is not accepted either.
       f.gateway = GatewayAuthRecord{2, kT0 - 100, kT0 - 10};
       f.tick();
       EXPECT_TRUE(f.queries.empty());
       f.gateway = GatewayAuthRecord{3, kT0 - 100, kT0 - 601};
       f.tick();
       EXPECT_TRUE(f.queries.empty()) << "the last refusal is too old";
       f.gateway = GatewayAuthRecord{3, kT0 - 100, kT0 + 61};
       f.tick();
       EXPECT_TRUE(f.queries.empty()) << "the last refusal lies too far ahead";
       f.gateway = GatewayAuthRecord{3, kT0 - 100, kT0 - 600};
       f.tick();
       ASSERT_EQ(f.queries.size(), 1u);
       EXPECT_TRUE(f.logged("tunnel: the gateway refused this PC's tunnel key 3 times in a row - asking the relay "
                            "whether the PC is still enrolled"));
       EXPECT_TRUE(f.logged("tunnel: check after repeated gateway refusals - the relay still knows this PC's tunnel "
                            "key, nothing to do"));
       f.later(3599s);
       // The record is renewed to the current second, so its age cannot be what holds the query
       // back at 3599 s; only the hour since the last question can.
       f.gateway = GatewayAuthRecord{9, kT0, f.now()};
       f.tick();
       EXPECT_EQ(f.queries.size(), 1u);
       f.later(1s);
       f.gateway = GatewayAuthRecord{9, kT0, f.now()};
       f.tick();
       EXPECT_EQ(f.queries.size(), 2u);
     }},
    {"owner organisation 18 asks every 5 minutes while not enrolled",
     [](Fake& f) {
       f.owner_fetch = 18;
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: owner organisation of this PC: 18 - asks the relay every 5 min whether it is "
                            "marked as Kelvosa tunnel"));
       EXPECT_TRUE(f.queries.empty()) << "the tick that fetched ends there";
       f.tick();
       EXPECT_EQ(f.queries.size(), 1u);
       EXPECT_EQ(f.count_logged("tunnel: not enrolled - asking the relay every 5 min"), 1);
       // The interval runs from the query: nothing happens at 299 s, the second query comes at 300
       // s.
       f.later(299s);
       f.tick();
       EXPECT_EQ(f.queries.size(), 1u);
       f.later(1s);
       f.tick();
       EXPECT_EQ(f.queries.size(), 2u);
       EXPECT_EQ(f.count_logged("tunnel: not enrolled - asking the relay every 5 min"), 1);
       EXPECT_EQ(f.owner_fetches, 1);
       EXPECT_EQ(f.owner, (StoredOrg{18, kT0}));
     }},
    {"owner organisation 0 (none) never polls; a fresh cached value is not fetched again",
     [](Fake& f) {
       f.owner_fetch = 0;
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: owner organisation of this PC: none - no periodic tunnel check (a Kelvosa mark is "
                            "pushed by the relay)"));
       f.later(3600s);
       f.tick();
       EXPECT_TRUE(f.queries.empty());
       Fake g;
       // One second short of a day, so the cached owner still counts and no fetch ends the tick
       // before its query.
       g.owner_to_load = StoredOrg{18, kT0 - 86399};
       g.tick();
       EXPECT_EQ(g.owner_fetches, 0);
       EXPECT_EQ(g.queries.size(), 1u);
       Fake h;
       h.owner_to_load = StoredOrg{18, kT0 + 86401};  // from the future: fetched again
       h.tick();
       EXPECT_EQ(h.owner_fetches, 1);
     }},
    {"a failed owner fetch is retried after an hour",
     [](Fake& f) {
       f.owner_fetch = base::fail("Relay meldet Fehler 500");
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: owner organisation not readable from the relay: Relay meldet Fehler 500 - next try "
                            "in 3600 s"));
       f.later(3599s);
       f.tick();
       EXPECT_EQ(f.owner_fetches, 1);
       f.later(1s);
       f.tick();
       EXPECT_EQ(f.owner_fetches, 2);
     }},
    {"failing periodic queries back off 600, 1200, 2400, 3600, 3600 s and log each error once",
     [](Fake& f) {
       // A fresh cached owner lets the first tick query at once. The whole case spans 15000 s,
       // well inside the age at which a cached owner still counts, so no fetch gets in between.
       f.owner_to_load = StoredOrg{18, kT0};
       // One failure is used by the first tick and five by the loop.
       for (int i = 0; i < 6; ++i) f.answers.push_back(base::fail("offline"));
       f.tick();
       std::vector<uint64_t> waits;
       // Each round ticks one second early, when no query may happen, and then on time. The wait
       // doubles from 600 s and is capped: 600, 1200, 2400, then 3600 instead of 4800.
       for (int i = 0; i < 5; ++i) {
         const uint64_t next = f.s.next_periodic;
         waits.push_back(next - f.now());
         f.later(std::chrono::seconds(next - f.now() - 1));
         f.tick();
         EXPECT_EQ(f.queries.size(), size_t(i + 1));
         f.later(1s);
         f.tick();
       }
       EXPECT_EQ(waits, (std::vector<uint64_t>{600, 1200, 2400, 3600, 3600}));
       EXPECT_EQ(f.count_logged("tunnel: asking the relay for a pending enrol failed: offline"), 1);
       // The sixth failure also waits 3600 s. The prepared answers are now used up, so this query
       // succeeds, which clears the failures and returns to the 300 s rhythm.
       f.later(3600s);
       f.tick();  // answers Nothing
       EXPECT_EQ(f.s.failures, 0u);
       EXPECT_EQ(f.s.next_periodic, f.now() + 300);
     }},
    {"a token from a periodic query enrols at once and records organisation 18",
     [](Fake& f) {
       f.owner_to_load = StoredOrg{18, kT0 - 10};
       // The life is the difference 400 - 100 = 300 s. Both times lie long before kT0, yet the
       // token is accepted, so they are not compared with the PC's clock.
       f.answers = {token_answer(token_with(R"({"iat":100,"exp":400})"))};
       f.tick();
       EXPECT_TRUE(f.logged("tunnel: PC is marked as Kelvosa tunnel - enrol token from the relay (organisations [18]), "
                            "handed to the Ondara service, valid 300 s"));
       ASSERT_FALSE(f.audits.empty());
       EXPECT_EQ(f.audits[0].second, (json{{"by", "ondara service"}, {"source", "pending"}, {"trigger", "periodic"},
                                           {"vnid", "123456789"}, {"orgs", {18}}, {"valid_s", 300}}));
       EXPECT_EQ(f.runs.size(), 1u);
       // The organisation was known already; what changed is its time, from kT0 - 10 to kT0.
       EXPECT_EQ(f.owner, (StoredOrg{18, kT0}));
     }},
    {"a job that gives up raises the failures and delays the periodic query",
     [](Fake& f) {
       f.owner_to_load = StoredOrg{18, kT0};
       f.answers = {token_answer()};
       for (int i = 0; i < 5; ++i) f.enrol_runs.push_back(TunnelRun{1, "Error: ticket signature invalid"});
       f.tick();
       // At most 400 steps of 5 s, or 2000 s, far beyond the token's 600 s, so a job that never
       // ends fails the test instead of hanging it.
       for (int i = 0; i < 400 && f.s.job; ++i) {
         f.later(5s);
         f.tick();
       }
       EXPECT_FALSE(f.s.job);
       // The whole job counts as one failure, however many attempts it made, and brings the first
       // back-off step of 600 s.
       EXPECT_EQ(f.s.failures, 1u);
       EXPECT_EQ(f.s.next_periodic, f.now() + 600);
     }},
};

TEST(AutoEnrolTick, Cases) {
  for (const auto& c : kTickCases) {
    SCOPED_TRACE(c.name);
    Fake f;
    c.run(f);
  }
}

TEST(AutoEnrolRelayCheck, Answers) {
  {
    SCOPED_TRACE("an unreadable device.crt asks nothing and waits an hour");
    Fake f;
    // An enrolled PC sends its pin with the query, so without a pin no query is made. The fourth
    // argument of the call says that the PC is enrolled, whatever the Fake's own field holds.
    f.pin.reset();
    EXPECT_FALSE(relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::gateway_rejections));
    EXPECT_TRUE(f.queries.empty());
    EXPECT_EQ(f.s.next_gateway_check, kT0 + 3600);
    EXPECT_EQ(f.count_logged("WARN  tunnel: enrolled, but the device certificate (device.crt) is not readable"), 1);
  }
  {
    SCOPED_TRACE("a token to an enrolled PC is ignored");
    Fake f;
    f.answers = {token_answer()};
    EXPECT_FALSE(relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::push));
    EXPECT_FALSE(f.s.job);
    EXPECT_TRUE(f.logged("WARN  tunnel: the relay sent an enrol token to an enrolled PC without \"not_enrolled\" - "
                         "ignored"));
  }
  {
    SCOPED_TRACE("not enrolled while an enrolment runs: nothing removed");
    Fake f;
    f.enrolled = true;
    // While an enrolment runs, the relay's answer may already be out of date, so the removal is
    // put off and the next gateway check comes in 600 s.
    f.enrol_busy = true;
    f.answers = {PendingEnrol{PendingEnrol::Kind::NotEnrolled, std::nullopt, {}}};
    relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::gateway_rejections);
    EXPECT_EQ(f.unenrols, 0);
    EXPECT_EQ(f.s.next_gateway_check, kT0 + 600);
  }
  {
    SCOPED_TRACE("not enrolled: removed, audited, and a token with it waits for the next tick");
    Fake f;
    f.enrolled = true;
    // Preset so that the reset to 0 by a confirmed removal can be seen.
    f.s.failures = 3;
    // The answer carries a token as well. The call queues it after the removal but does not run
    // od-tunnel itself, and its false return does not mean that no job was made.
    f.answers = {PendingEnrol{PendingEnrol::Kind::NotEnrolled, "odt1.n.t", {18}}};
    EXPECT_FALSE(relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::push));
    EXPECT_TRUE(f.logged("OK    tunnel: the relay confirmed this PC is no longer enrolled as Kelvosa tunnel (check "
                         "requested by the relay (push)) - OndaraTunnel set to manual start and stopped, local "
                         "enrolment removed (config.json, device.key); marking the PC again enrols it automatically"));
    ASSERT_EQ(f.audits.size(), 2u);
    EXPECT_EQ(f.audits[0], (std::pair<std::string, json>{
                               "tunnel_unenrolled",
                               {{"by", "ondara service"}, {"reason", "push"}, {"removed", {"config.json", "device.key"}}}}));
    EXPECT_EQ(f.audits[1].first, "auto_enrol_queued");
    EXPECT_TRUE(f.s.job);
    EXPECT_TRUE(f.runs.empty());
    EXPECT_EQ(f.s.failures, 0u);
  }
  {
    SCOPED_TRACE("an empty removal shows '-'; a failed one warns and waits 10 minutes");
    Fake f;
    // Nothing deleted still counts as success: the log shows a dash and the audit an empty array.
    f.unenrol_result = std::vector<std::string>{};
    f.answers = {PendingEnrol{PendingEnrol::Kind::NotEnrolled, std::nullopt, {}}};
    relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::gateway_rejections);
    EXPECT_EQ(f.count_logged("OK    tunnel: the relay confirmed"), 1);
    EXPECT_NE(f.logs.back().find("local enrolment removed (-);"), std::string::npos) << f.logs.back();
    EXPECT_EQ(f.audits.back().second["removed"], json::array());
    f.unenrol_result = base::fail("config.json / device.key could not be deleted in /x");
    f.answers = {PendingEnrol{PendingEnrol::Kind::NotEnrolled, std::nullopt, {}}};
    relay_tunnel_check(f.s, f.w, f.id, true, CheckTrigger::gateway_rejections);
    EXPECT_TRUE(f.logged("WARN  tunnel: the relay confirmed this PC is no longer enrolled, but removing the local "
                         "enrolment failed: config.json / device.key could not be deleted in /x - next try in 10 min"));
    EXPECT_EQ(f.audits.back(), (std::pair<std::string, json>{
                                   "tunnel_unenrol_failed",
                                   {{"by", "ondara service"},
                                    {"error", "config.json / device.key could not be deleted in /x"},
                                    {"reason", "gateway_rejections"}}}));
    EXPECT_EQ(f.s.next_gateway_check, kT0 + 600);
  }
}

TEST(AutoEnrolJob, TokenLifeAndOwnerRecord) {
  // The life is exp minus iat when both are whole numbers and the result is positive and not above
  // 600: 1300 - 1000 = 300. A result of 900 is cut to 600. A result of 0, a fraction, a difference
  // that would overflow 64 bits or an unreadable token gives 600 too. Only the blank token makes
  // no job.
  struct Row {
    std::string token;
    std::optional<uint64_t> life;
  } rows[] = {
      {token_with(R"({"iat":1000,"exp":1300})"), 300},
      {token_with(R"({"iat":1000,"exp":1900})"), 600},
      {token_with(R"({"iat":1000,"exp":1000})"), 600},
      {token_with(R"({"iat":1000,"exp":1300.5})"), 600},
      {token_with(R"({"iat":-9223372036854775808,"exp":9223372036854775807})"), 600},
      {token_with(R"([1,2])"), 600},
      {"odt1.%%%.sig", 600},
      {token_with("not json"), 600},
      {"plain-token", 600},
      {"   ", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.token);
    // The space and the newline around the token must be gone in the job, or od-tunnel would get
    // them as part of its argument.
    auto job = job_from_token(TunnelToken{" " + r.token + "\n", {18}}, "42", kT0);
    ASSERT_EQ(job.has_value(), r.life.has_value());
    if (!job) continue;
    EXPECT_EQ(job->token, r.token);
    EXPECT_EQ(job->exp - job->claimed_at, *r.life);
    EXPECT_EQ(job->claimed_at, kT0);
    EXPECT_EQ(job->next_try, kT0);
    EXPECT_EQ(job->attempts, 0u);
  }
  EXPECT_FALSE(job_from_token(std::nullopt, "42", kT0));

  Fake f;
  record_owner_org(f.s, f.w, 18, 5);
  record_owner_org(f.s, f.w, 18, 5);
  EXPECT_EQ(f.owner_stores, 1) << "the value it holds is not written again";
  // The same organisation with a newer time is a new value, so it is written.
  record_owner_org(f.s, f.w, 18, 6);
  EXPECT_EQ(f.owner_stores, 2);
}

// A job made now from a token of `life` seconds.
void queue(Fake& f, uint64_t life = 600) {
  f.s.restored = true;
  f.s.job = TunnelJob{"odt1.t.s", {18}, "123 456 789", f.now(), f.now() + life, 0, f.now()};
}

TEST(AutoEnrolAttempt, BackOffGiveUpAndExpiry) {
  // Attempts come 30, 60, 120 and 120 s apart. With 600 s the fifth, at 330 s, is the last
  // although the token would live on; with 300 s the job ends after the one at 210 s, since the
  // next would fall at 330 s, past the expiry.
  for (uint64_t life : {600u, 300u}) {
    SCOPED_TRACE(life);
    Fake f;
    queue(f, life);
    // More failures than attempts, because an empty queue would let the enrolment succeed.
    for (int i = 0; i < 10; ++i) f.enrol_runs.push_back(base::fail("spawn failed"));
    std::vector<uint64_t> at;
    StepEnd end = StepEnd::Pending;
    for (int t = 0; t <= 600 && end == StepEnd::Pending; ++t) {
      const size_t before = f.runs.size();
      end = enrol_step(f.s, f.w);
      if (f.runs.size() > before) at.push_back(f.now() - kT0);
      f.later(1s);
    }
    EXPECT_EQ(end, StepEnd::GivenUp);
    EXPECT_EQ(at, (life == 600 ? std::vector<uint64_t>{0, 30, 90, 210, 330} : std::vector<uint64_t>{0, 30, 90, 210}));
    EXPECT_TRUE(f.logged("tunnel: auto-enrol attempt 1 failed - next try in 30 s (token valid for another " +
                         std::to_string(life) + " s)"));
    EXPECT_TRUE(f.logged("WARN  tunnel: auto-enrol given up after " + std::to_string(at.size()) +
                         " attempt(s): od-tunnel enrol: spawn failed - re-run setup with a new key or enrol manually "
                         "(\"od-tunnel enrol <admin ticket>\" as administrator)"));
    EXPECT_EQ(f.audits.back().first, "auto_enrol_failed");
    EXPECT_FALSE(f.stored);
    EXPECT_FALSE(f.s.job);
  }
  {
    SCOPED_TRACE("expired before any attempt");
    Fake f;
    queue(f, 10);
    // The try is due at 20 s, after the expiry at 10 s, so no attempt is made. The step at exactly
    // 10 s already finds the token expired.
    f.s.job->next_try = f.now() + 20;
    f.later(10s);
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Expired);
    EXPECT_TRUE(f.logged("WARN  tunnel: enrol token expired after 0 attempt(s) - re-run setup with a new key or enrol "
                         "manually (\"od-tunnel enrol <admin ticket>\" as administrator); remote support is installed"));
    EXPECT_EQ(f.audits.back(),
              (std::pair<std::string, json>{"auto_enrol_token_expired", {{"by", "ondara service"}, {"attempts", 0}}}));
    EXPECT_EQ(f.deletes, 1);
  }
  {
    SCOPED_TRACE("expired after an attempt that wrote the key: the service is checked only");
    Fake f;
    queue(f, 100);
    f.enrol_runs.push_back(base::fail("killed"));
    enrol_step(f.s, f.w);
    // The killed run may have written its key before it ended. A key made since the job began, on
    // a PC that is enrolled, counts as success even after the expiry, so od-tunnel is not run
    // again and only the service is looked at.
    f.key_since = true;
    f.enrolled = true;
    f.svc = SvcState{false, false};
    f.later(100s);
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Enrolled);
    EXPECT_TRUE(f.logged("tunnel: PC was enrolled by an earlier attempt of this job (token expired meanwhile) - "
                         "checking OndaraTunnel only"));
    EXPECT_EQ(f.activations, 1);
    EXPECT_EQ(f.audits.back().second,
              (json{{"by", "ondara service"}, {"result", "enrolled"}, {"attempts", 1}, {"note", "token expired meanwhile"}}));
  }
  {
    SCOPED_TRACE("a token used up by the earlier attempt");
    Fake f;
    queue(f);
    // The first run reports a timeout and the second is refused with TOKEN_USED. With a new key
    // present, that refusal is taken as a sign that the first run did enrol the PC, not as a
    // failure.
    f.enrol_runs = {base::fail("timed out"), TunnelRun{1, "Error: relay refused: TOKEN_USED"}};
    enrol_step(f.s, f.w);
    f.later(30s);
    f.key_since = true;
    f.enrolled = true;
    f.svc = SvcState{true, true};
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Enrolled);
    // The PC counts as enrolled by now, so the second run asks for a new key.
    EXPECT_EQ(f.runs[1], (std::vector<std::string>{"enrol", "odt1.t.s", "--rekey"}));
    EXPECT_TRUE(f.logged("OK    tunnel enrolled, OndaraTunnel automatic + running"));
    EXPECT_EQ(f.activations, 0);
    EXPECT_EQ(f.audits.back().second["note"], "token consumed by the earlier attempt");
  }
}

TEST(AutoEnrolAttempt, OutcomesAndTheirLines) {
  {
    SCOPED_TRACE("enrolled at once: every line in order");
    Fake f;
    queue(f);
    f.install = {TunnelInstallOutcome::Kind::Installed, "tunnel installed inactive (bundled), OndaraTunnel registered, not started"};
    // The blank line is dropped and each remaining line is trimmed, then logged with the tunnel
    // prefix and two spaces.
    f.enrol_runs = {TunnelRun{0, "config.json created\n\n  gateways: 127.0.0.1:1 \n"}};
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Enrolled);
    // Compares the whole log, so an extra, missing or reordered line fails.
    EXPECT_EQ(f.logs, (std::vector<std::string>{
                          "tunnel: setup key carries a tunnel enrol token (organisations [18]) - enrolling OndaraTunnel "
                          "for PC 123 456 789",
                          "tunnel: tunnel installed inactive (bundled), OndaraTunnel registered, not started",
                          "tunnel:   config.json created", "tunnel:   gateways: 127.0.0.1:1",
                          "tunnel: OndaraTunnel checked: automatic, running",
                          "OK    tunnel enrolled, OndaraTunnel automatic + running (targets follow the signed allow-list "
                          "once an operator confirmed the ports)"}));
    EXPECT_EQ(f.events(), (std::vector<std::string>{"auto_enrol_attempt", "auto_enrol_done"}));
  }
  {
    SCOPED_TRACE("exit 3: the service is activated afterwards");
    Fake f;
    queue(f);
    f.enrol_runs = {TunnelRun{3, "enrolled\n"}};
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Enrolled);
    EXPECT_TRUE(f.logged("tunnel: enrolled, but od-tunnel reported the service as NOT active (exit 3)"));
    EXPECT_TRUE(f.logged("tunnel: OndaraTunnel is start type DEMAND and stopped on an enrolled PC - activating"));
    EXPECT_TRUE(f.logged("tunnel:   service OndaraTunnel: automatic, running"));
    EXPECT_TRUE(f.logged("OK    OndaraTunnel activated (automatic, running)"));
  }
  {
    SCOPED_TRACE("exit 3 and a refused activation: enrolled but inactive");
    Fake f;
    queue(f);
    f.enrol_runs = {TunnelRun{3, ""}};
    // The enrolment itself stands, so the outcome is enrolled but inactive, not a failed attempt.
    f.activate_result = base::fail("exit Some(1): start refused");
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::EnrolledInactive);
    EXPECT_EQ(f.audits.back().second["reason"], "activate: exit Some(1): start refused");
  }
  {
    SCOPED_TRACE("enrol fails on a PC enrolled before: the service is still activated, the outcome fails");
    Fake f;
    queue(f);
    f.enrolled = true;
    // Automatic but stopped. Activating the service succeeds, yet the step still returns Pending
    // and the enrolment is tried again 30 s later.
    f.svc = SvcState{true, false};
    f.enrol_runs = {TunnelRun{1, " Error: no gateway \n"}};
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::Pending);
    EXPECT_TRUE(f.logged("tunnel: PC was enrolled before - new device key (--rekey)"));
    EXPECT_TRUE(f.logged("WARN  tunnel: od-tunnel enrol: exit Some(1): Error: no gateway"));
    EXPECT_TRUE(f.logged("tunnel: OndaraTunnel is automatic but stopped on an enrolled PC - activating"));
    EXPECT_EQ(f.activations, 1);
    EXPECT_TRUE(f.logged("WARN  tunnel auto-enrol failed - od-tunnel enrol: exit Some(1): Error: no gateway (remote "
                         "support is installed anyway; manual fallback: \"od-tunnel enrol <admin ticket>\" as "
                         "administrator, see INSTALL-UPDATE.md)"));
    EXPECT_EQ(f.audits.back(), (std::pair<std::string, json>{
                                   "auto_enrol_retry",
                                   {{"by", "ondara service"}, {"reason", "od-tunnel enrol: exit Some(1): Error: no gateway"},
                                    {"attempt", 1}, {"in_s", 30}}}));
    // The next try is stored with the job, so a service restart does not shorten the wait.
    EXPECT_EQ(f.stored->next_try, kT0 + 30);
  }
  {
    SCOPED_TRACE("enrol succeeds but config.json is missing afterwards");
    Fake f;
    queue(f);
    // Replaces the usual hook so that exit 0 leaves enrolled unset: the exit code alone is not
    // enough, the result is checked afterwards.
    f.w.run_tunnel = [](const std::vector<std::string>&) -> Result<TunnelRun> { return TunnelRun{0, ""}; };
    EXPECT_EQ(enrol_step(f.s, f.w), StepEnd::EnrolledInactive);
    EXPECT_TRUE(f.logged("WARN  tunnel enrolled, but OndaraTunnel is not active: config.json / device key missing - not "
                         "enrolled - the Ondara service retries every 10 minutes; manual: \"od-tunnel activate\" as "
                         "administrator"));
  }
  {
    SCOPED_TRACE("install and PC id failures end the attempt before od-tunnel runs; no id discards the job");
    Fake f;
    queue(f);
    // Each reason starts with the step that failed, and in both cases od-tunnel was not started,
    // so the token is not used up.
    f.install = {TunnelInstallOutcome::Kind::Failed, "register OndaraTunnel: exit Some(1): no rights"};
    enrol_step(f.s, f.w);
    EXPECT_EQ(f.audits.back().second["reason"], "install OndaraTunnel: register OndaraTunnel: exit Some(1): no rights");
    Fake g;
    queue(g);
    g.wait_id = base::fail("state.json does not carry id 123 456 789 after 90 s");
    enrol_step(g.s, g.w);
    EXPECT_EQ(g.audits.back().second["reason"],
              "PC id not published for od-tunnel: state.json does not carry id 123 456 789 after 90 s");
    EXPECT_TRUE(f.runs.empty());
    EXPECT_TRUE(g.runs.empty());
    Fake h;
    queue(h);
    // An id of spaces alone names no PC, so the job is deleted without a log line.
    h.s.job->id = "  ";
    EXPECT_EQ(enrol_step(h.s, h.w), StepEnd::Discarded);
    EXPECT_TRUE(h.logs.empty());
    EXPECT_FALSE(h.s.job);
    EXPECT_EQ(h.deletes, 1);
  }
}

TEST(AutoEnrolAttempt, WaitForThePublishedId) {
  // The published id may be a number or a text, and spaces on either side are ignored: 123 456 789
  // matches 123456789. Other digits, a missing field, broken JSON or no state at all keep it
  // waiting. The last row makes sure that an id without digits does not match an empty published
  // one.
  struct Row {
    std::optional<std::string> state;
    std::string id;
    bool found;
  } rows[] = {
      {R"({"id":123456789})", "123 456 789", true},
      {R"({"id":" 123456789 "})", "123456789", true},
      {R"({"id":"123456780"})", "123456789", false},
      {R"({"at":5})", "123456789", false},
      {"not json", "123456789", false},
      {std::nullopt, "123456789", false},
      {R"({"id":""})", "abc", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id + " / " + r.state.value_or("(missing)"));
    int pauses = 0;
    // The pause hook only counts, so the full wait takes no real time here. A match at the first
    // look needs no pause; otherwise 90 pauses stand for the 90 s in the error text.
    auto st = wait_for_published_id(r.id, [&] { return r.state; }, [&] { ++pauses; });
    EXPECT_EQ(st.has_value(), r.found);
    EXPECT_EQ(pauses, r.found ? 0 : 90);
    if (!r.found) {
      EXPECT_EQ(st.error().text(), "state.json does not carry id " + r.id + " after 90 s");
    }
  }
}

}  // namespace
