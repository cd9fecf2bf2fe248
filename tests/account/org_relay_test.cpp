// The organisation calls end to end against a real od-relay: accounts and the
// organisation made with the admin command, PCs that register with the hub and
// join through set-up codes, and the page's loads and change requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "account/org_api.hpp"
#include "account/relay_call.hpp"
#include "account/setup_claim.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/host_auth.hpp"
#include "net/http_api.hpp"
#include "relay/tunnel_sign.hpp"
#include "security/org_ticket.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace testing_relay;
using namespace std::chrono_literals;
using nlohmann::json;

// Each secret is 64 characters long and becomes the whole content of an identity.txt. The first
// two also register as hosts, so the relay knows them; kStranger never registers and stands for a
// PC the relay has no record of.
const std::string kSecret1(64, 'a'), kSecret2(64, 'b'), kStranger(64, 'c');

// One PC: a configuration folder with its machine identity.
struct PcDir {
  testsupport::TempDir dir{"od-org-pc"};
  // The temporary stream is destroyed at the end of its statement, so the secret is written and
  // the file closed before chmod narrows it to its owner.
  explicit PcDir(const std::string& secret) {
    std::ofstream(dir.path / "identity.txt") << secret;
    ::chmod((dir.path / "identity.txt").c_str(), 0600);
  }
  // VN_CONFIG holds for the whole process, so the PC entered last is the one that claims, look-ups
  // and status calls speak for. Those calls take no secret as an argument; a test that switches
  // PCs has to call this first, or the relay sees the wrong identity.
  void enter() const { setenv("VN_CONFIG", dir.path.c_str(), 1); }
};

// Gives each test its own relay on a fresh data folder with a fixed cast: ilse is admin of
// organisation 7, tomas a plain member, vera has an account but no membership. The helpers run the
// page's workers to their end on the test's thread and turn what they leave behind into data or
// text that one EXPECT can compare.
class OrgRelay : public ::testing::Test {
 protected:
  // VN_CONFIG is listed because PcDir::enter overwrites it during the tests. As the first member
  // this guard is destroyed last, after the relay and the folders are gone.
  testsupport::EnvGuard env_{"VN_CONFIG", "VN_ALLOW_INSECURE_RELAY", "HOME"};
  ScopedEnv insecure_{"VN_ALLOW_INSECURE_RELAY", "1"};
  testsupport::TempDir data_{"od-org-relay"};
  // Optional because the process must not start with the fixture: SetUp first fills the data
  // folder and then creates it.
  std::optional<RelayProcess> relay_;
  std::string url_;

  // Runs the real command through the shell; args goes in unquoted, so a value with a space would
  // need its own quotes. The ASSERT leaves only this helper, so SetUp carries on after a failed
  // command, but GoogleTest then skips the test body because SetUp had a fatal failure.
  static void admin(const fs::path& data, const std::string& args) {
    std::string cmd = std::string(ONDARA_BUILD_DIR "/relay/od-relay admin --data '") + data.string() + "' " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // The order matters: accounts come before the memberships and tokens that name them by handle,
  // organisation 7 before its members, and the relay last, on the finished folder. The language is
  // fixed first because the tests compare German texts word for word.
  void SetUp() override {
    i18n::set_language(i18n::kGerman);
    admin(data_.path, "account add --handle ilse --email ilse@ostwerk.de --name Ilse");
    admin(data_.path, "account add --handle tomas --email tomas@ostwerk.de --name Tomas");
    admin(data_.path, "account add --handle vera --email vera@fern.de --name Vera");
    admin(data_.path, "org add --number 7 --name Ostwerk");
    admin(data_.path, "member add --org 7 --handle ilse --admin");
    admin(data_.path, "member add --org 7 --handle tomas");
    admin(data_.path, "token add --handle ilse --token tok-ilse-1");
    admin(data_.path, "token add --handle tomas --token tok-tomas-1");
    admin(data_.path, "token add --handle vera --token tok-vera-1");
    relay_.emplace(std::vector<std::string>{"--insecure"}, data_.path);
    url_ = relay_->ws_url();
  }
  // Ends the relay while its data folder still exists, since the fixture's members are destroyed
  // only after TearDown.
  void TearDown() override { relay_.reset(); }

  // With paths given, the link still makes the real call but first notes its path, so a test can
  // check which requests a load makes and in what order. The lambda keeps the bare pointer, so the
  // vector has to outlive the link.
  org::Link link(const std::string& token, std::vector<std::string>* paths = nullptr) {
    auto real = account::relay_call();
    org::Link l{url_, token, real};
    if (paths)
      l.call = [real, paths](std::string_view u, std::string_view p, std::string_view t, const std::optional<std::string>& b) {
        paths->emplace_back(p);
        return real(u, p, t, b);
      };
    return l;
  }

  // Runs one worker to its end and takes what it left in the slot.
  template <class F>
  org::OrgUpdate run(F&& f) {
    // The worker runs right here, not on a thread, so its result must be in the slot as soon as f
    // returns.
    auto slot = std::make_shared<org::OrgSlot>();
    f(slot);
    // Exchanging with nullopt takes the update out and leaves the slot empty. If there was none,
    // the EXPECT records it and a Failed update is returned, so the caller's comparison fails with
    // readable text instead of reading an empty optional.
    auto v = slot->exchange(std::nullopt);
    EXPECT_TRUE(v) << "the worker left nothing in the slot";
    return v ? std::move(*v) : org::OrgUpdate(org::Failed{"nothing"});
  }
  // The text in success comes back as the notice when the relay accepts the change; a refusal
  // comes back as Failed with the relay's words. Moving body inside the lambda is fine because run
  // calls it once.
  org::OrgUpdate post(const std::string& token, const std::string& path, json body, const std::string& success) {
    return run([&](auto slot) { org::run_action(link(token), path, success, std::move(body), slot); });
  }
  org::OrgUpdate load(const std::string& token, org::OrgTab tab, org::OrgData data = {},
                      std::vector<std::string>* paths = nullptr) {
    // Has to be read before data is moved into the load below. With the default data, me is null,
    // so the load asks org/me first; passing on the data of an earlier load saves that call.
    bool me_known = !data.me.is_null();
    return run([&](auto slot) {
      // Starts as true, as it is while a load is under way; the worker has to have cleared it when
      // it returns, which the EXPECT after the load checks.
      auto loading = std::make_shared<org::OrgLoading>(true);
      org::load(link(token, paths), std::move(data), me_known, tab, slot, loading);
      EXPECT_FALSE(loading->load());
    });
  }
  // Folds kind and text into one string, so a single EXPECT_EQ tells a success from a refusal with
  // the same words: a refusal starts with "FAILED ", and an update of another kind reads "?".
  static std::string notice(const org::OrgUpdate& u) {
    if (auto* n = std::get_if<org::Notice>(&u)) return n->text;
    if (auto* f = std::get_if<org::Failed>(&u)) return "FAILED " + f->text;
    return "?";
  }
  // If the update is not a Loaded one, the failure shows its text and empty data is returned, so
  // callers check sizes with ASSERT before they index into lists.
  static org::OrgData loaded(const org::OrgUpdate& u) {
    auto* l = std::get_if<org::Loaded>(&u);
    EXPECT_TRUE(l) << notice(u);
    return l ? l->data : org::OrgData{};
  }

  // A host's control connection, registered under its secret.
  std::pair<Client, std::string> host(const std::string& secret) {
    // The connection is handed to the caller along with the ID, and the tests keep it in a
    // variable even where they use only the ID: the relay lists the PC as online while it is held.
    // An empty ID means the registration was not answered as expected.
    Client c = Client::open(url_);
    EXPECT_TRUE(c.text(net::host_register_text(secret, "PC", false)));
    auto r = c.expect<net::Registered>();
    return {std::move(c), r ? r->id : std::string()};
  }

  // The given members replace the defaults of the same name, so {"max_uses", 1} turns the
  // unlimited code (0) into one that a single claim uses up. On failure the returned code is empty
  // and the failure is already recorded.
  std::string create_code(json extra = json::object()) {
    json body = {{"password", "Kasse-1234"}, {"name_hint", "Kasse"}, {"max_uses", 0}, {"brand", "brenvik"},
                 {"consent", "ask"},         {"no_confirm", false}};
    body.update(extra);
    auto u = run([&](auto slot) { org::create_setup_code(link("tok-ilse-1"), body, false, slot); });
    auto* c = std::get_if<org::SetupCreated>(&u);
    EXPECT_TRUE(c) << notice(u);
    return c ? c->code : std::string();
  }
};

// Follows one code through its whole life: made by the admin, opened as a web page, redeemed by
// the PC, then seen from the admin's side in three tabs. Later steps rest on earlier ones, so the
// steps that others need use ASSERT.
TEST_F(OrgRelay, APcJoinsThroughASetupCodeAndShowsInDevicesAuditAndInbox) {
  auto [control, id] = host(kSecret1);
  ASSERT_FALSE(id.empty());
  auto u = run([&](auto slot) {
    // The padded password and hint and the count of 99 are there to be tidied: the claim later
    // returns "Kasse-1234" without spaces, and the inbox shows 25. std::get would throw if the
    // body had been refused, as a refusal is held as a string.
    org::create_setup_code(link("tok-ilse-1"),
                           std::get<json>(org::setup_create_body("  Kasse-1234 ", " Kasse ", 99, true, false)), true, slot);
  });
  auto* created = std::get_if<org::SetupCreated>(&u);
  ASSERT_TRUE(created) << notice(u);
  EXPECT_EQ(created->message, "Code erstellt, Link kopiert.");
  EXPECT_TRUE(created->unattended);
  EXPECT_EQ(created->web, relay_->http_base() + "/setup/" + created->code);
  // The link serves a small page with its ondara:// link.
  auto page = account::send_request(created->web, std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->body.find("ondara://setup/" + created->code), std::string::npos) << page->body;

  // Uses the secret that registered the control connection above; that is how the PC proves that
  // the ID it sends with the claim is its own.
  PcDir pc(kSecret1);
  pc.enter();
  auto claim = account::claim_setup_code(url_, created->code, id, "Kasse 1");
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_EQ(claim->password, "Kasse-1234");
  EXPECT_EQ(claim->owner, "Ilse");
  EXPECT_EQ(claim->consent, "unattended");
  EXPECT_TRUE(claim->enrolled);
  EXPECT_EQ(claim->owner_org, 7u);
  EXPECT_FALSE(claim->tunnel);

  auto status = account::fetch_org_status(url_);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->owned);
  EXPECT_EQ(status->owner_org, 7u);
  EXPECT_EQ(status->vnid, id);

  // First load: org/me, then the tab; later loads only the tab; tab 5 makes no call.
  std::vector<std::string> paths;
  auto data = loaded(load("tok-ilse-1", org::OrgTab::Devices, {}, &paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"org/me", "org/devices"}));
  EXPECT_EQ(data.me.value("is_admin", false), true);
  ASSERT_EQ(data.devices.size(), 1u);
  EXPECT_EQ(data.devices[0]["vnid"], id);
  EXPECT_EQ(data.devices[0]["name"], "Kasse 1");
  EXPECT_EQ(data.devices[0]["own_org"], true);
  EXPECT_EQ(data.devices[0]["online"], true);
  // Ilse, who made the code, holds five rights on the PC. A member who gets it through a share
  // sees just the rights shared, as the groups test shows with two.
  EXPECT_EQ(data.devices[0]["rights"].size(), 5u);
  paths.clear();
  data = loaded(load("tok-ilse-1", org::OrgTab::Audit, data, &paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"org/audit"}));
  ASSERT_FALSE(data.entries.empty());
  // The newest entry comes first. Its user is 0 because the PC enrolled itself with the code, and
  // the claim carries no account token.
  EXPECT_EQ(data.entries[0]["action"], "device.enroll");
  EXPECT_EQ(data.entries[0]["target"], id);
  EXPECT_EQ(data.entries[0]["user_id"], 0);
  paths.clear();
  data = loaded(load("tok-ilse-1", org::OrgTab::Setup, data, &paths));
  auto inbox = org::parse_setup_inbox(data.inbox.dump());
  ASSERT_TRUE(inbox) << inbox.error().text();
  ASSERT_EQ(inbox->claimed.size(), 1u);
  EXPECT_EQ(inbox->claimed[0].id, id);
  EXPECT_EQ(inbox->claimed[0].password, "Kasse-1234");
  // The code is listed as pending and its PC as claimed at the same time: one of 25 uses is spent,
  // so the code can still be redeemed.
  ASSERT_EQ(inbox->pending.size(), 1u);
  EXPECT_EQ(inbox->pending[0].max_uses, 25u) << "the count is clamped to 25";
  EXPECT_EQ(inbox->pending[0].uses, 1u);
  paths.clear();
  loaded(load("tok-ilse-1", org::OrgTab::TeamViewer, data, &paths));
  EXPECT_TRUE(paths.empty());

  // The creator's account lists the new PC.
  auto mine = account::relay_api_call(url_, "account/data", "tok-ilse-1", std::string(R"({"devices":[]})"));
  ASSERT_TRUE(mine);
  EXPECT_NE(mine->body.find(id), std::string::npos) << mine->body;
}

TEST_F(OrgRelay, RefusedClaimsCarryTheRelaysWordsAndOnlyFinalOnesEndTheJob) {
  auto [c1, id1] = host(kSecret1);
  auto [c2, id2] = host(kSecret2);
  // One use only, so the claim by pc1 below spends it and the first case meets a used code.
  std::string once = create_code({{"max_uses", 1}});
  std::string revoked = create_code();
  EXPECT_EQ(notice(post("tok-ilse-1", "setup/revoke", {{"code", revoked}}, "Code ungültig gemacht.")),
            "Code ungültig gemacht.");
  PcDir pc1(kSecret1);
  pc1.enter();
  ASSERT_TRUE(account::claim_setup_code(url_, once, id1, "Erster"));
  // In this table final tells a refusal that ends the set-up job from one after which it stays and
  // can try again. The decision is made from the text alone, so rewording a refusal in the relay
  // without changing claim_refusal_is_final would change what happens to the job.
  struct Case {
    std::string code, id;
    std::string error;
    bool final;
  } cases[] = {
      {once, id1, "Code wurde schon verwendet", true},
      {revoked, id1, "Code wurde schon verwendet", true},
      {"UNBEKANNT99", id1, "Code unbekannt oder abgelaufen", true},
      {create_code(), id2, "PC nicht nachgewiesen", false},  // pc1's identity claiming pc2's ID
      {"ab", id1, "code is not a set-up code", false},
  };
  // pc1 stays entered for the whole loop, so the row with id2 fails on the proof of identity
  // although its code is fresh and valid.
  for (const auto& c : cases) {
    auto r = account::claim_setup_code(url_, c.code, c.id, "x");
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().text(), c.error) << c.code;
    EXPECT_EQ(account::claim_refusal_is_final(r.error().text()), c.final) << c.code;
  }
  EXPECT_TRUE(account::claim_refusal_is_final("PC ist schon eingerichtet"));
  EXPECT_FALSE(account::claim_refusal_is_final("Relay meldet Fehler 500"));

  // A relay that is not there: the transport's text; the job would stay.
  auto gone = account::claim_setup_code("ws://127.0.0.1:1/vn/ws", once, id1, "x");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(account::claim_refusal_is_final(gone.error().text()));

  // Org status: a host without organisation, and one the relay never saw.
  PcDir pc2(kSecret2);
  pc2.enter();
  auto s2 = account::fetch_org_status(url_);
  ASSERT_TRUE(s2) << s2.error().text();
  EXPECT_FALSE(s2->owned);
  EXPECT_EQ(s2->vnid, id2);
  PcDir stranger(kStranger);
  stranger.enter();
  auto s3 = account::fetch_org_status(url_);
  ASSERT_TRUE(s3) << s3.error().text();
  // A PC the relay does not know is no error: the call succeeds, and the empty vnid is what sets
  // it apart from pc2, which is known but belongs to nobody.
  EXPECT_FALSE(s3->owned);
  EXPECT_EQ(s3->vnid, "");
}

// Before a PC redeems a code it may ask whose it is: the organisation's name only, the code
// unused, and a PC that keeps naming unknown codes is stopped for looks and claims alike.
TEST_F(OrgRelay, ALookUpNamesTheOrganisationRedeemsNothingAndGuessingIsStopped) {
  auto [c1, id1] = host(kSecret1);
  auto [c2, id2] = host(kSecret2);
  std::string code = create_code({{"max_uses", 1}});
  std::string used = create_code({{"max_uses", 1}});
  // Making the folders does not choose a PC; the enter calls do. pc2 spends the second code so
  // that pc1 can later ask about a used code without having redeemed one itself.
  PcDir pc1(kSecret1), pc2(kSecret2);
  pc2.enter();
  ASSERT_TRUE(account::claim_setup_code(url_, used, id2, "Zweiter"));
  pc1.enter();
  auto named = account::lookup_setup_org(url_, code, id1);
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(*named, "Ostwerk");
  ASSERT_TRUE(account::lookup_setup_org(url_, code, id1)) << "looking twice uses nothing up";
  auto inbox = account::relay_api_call(url_, "setup/inbox", "tok-ilse-1", std::nullopt);
  ASSERT_TRUE(inbox && inbox->status == 200);
  // Stays -1 if the code is not in the list, so a missing code cannot pass for one with 0 uses.
  int uses = -1;
  const json listed = json::parse(inbox->body);
  for (const auto& p : listed.at("pending"))
    if (p.at("code") == code) uses = p.at("uses").get<int>();
  EXPECT_EQ(uses, 0) << inbox->body;

  struct Case {
    std::string code, id, error;
  } refused[] = {
      {used, id1, "Code unbekannt oder abgelaufen"},  // used up reads as unknown
      {code, id2, "PC nicht nachgewiesen"},           // pc1's identity asking as pc2
      {"ab", id1, "code is not a set-up code"},
  };
  // Of these three refusals the first one counts towards the limit on unknown codes tested below;
  // the wrong identity and the malformed code do not. If they did, the limit would be reached
  // after seven more tries and the loop of nine would fail near its end.
  for (const auto& c : refused) {
    auto r = account::lookup_setup_org(url_, c.code, c.id);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().text(), c.error) << c.code;
  }
  // The relay's refusal of a look-up or a claim; empty when it answered.
  auto refusal = [&](bool claim, const std::string& c) {
    // Sends the same code by either route, always with id1. In the loop below even numbers claim
    // and odd ones look up, so the nine tries are five look-ups and four claims, which shows that
    // both routes feed one count.
    if (claim) {
      auto r = account::claim_setup_code(url_, c, id1, "x");
      return r ? std::string() : r.error().text();
    }
    auto r = account::lookup_setup_org(url_, c, id1);
    return r ? std::string() : r.error().text();
  };
  // Ten unknown codes in all (one above), by look-ups and claims: then even the real code waits.
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(refusal(i % 2 == 0, "Rate-" + std::to_string(1000 + i)), "Code unbekannt oder abgelaufen") << i;
  // The look-up goes first, then the claim. The claim has to be refused without touching the code:
  // it has a single use, and pc2 still needs it unspent below.
  for (bool claim : {false, true}) EXPECT_EQ(refusal(claim, code), "zu viele unbekannte Codes") << claim;
  // Both PCs ask from this one process and machine, so the answer pc2 gets shows that the limit is
  // kept per PC and not per network address.
  pc2.enter();
  auto other = account::lookup_setup_org(url_, code, id2);
  ASSERT_TRUE(other) << "another PC is not stopped: " << other.error().text();
  EXPECT_EQ(*other, "Ostwerk");
}

// Moves Tomas from no rights to shared rights and back, and asks for a ticket at each stage. The
// order of the calls matters beyond that: the audit check at the end expects exactly the changes
// made on the way.
TEST_F(OrgRelay, GroupsSharesAndTicketsFollowTheRightsTheRelayChecks) {
  auto [control, id] = host(kSecret1);
  std::string code = create_code();
  PcDir pc(kSecret1);
  pc.enter();
  ASSERT_TRUE(account::claim_setup_code(url_, code, id, "Kasse 1"));

  // A member gets 403 on every admin call, and nothing changes.
  for (auto [path, body] : {std::pair<std::string, json>{"org/group/create", {{"name", "X"}}},
                            {"org/device/rename", {{"vnid", id}, {"name", "X"}}},
                            {"org/device/remove", {{"vnid", id}}},
                            {"setup/create", {{"password", "abcd"}}}})
    EXPECT_EQ(notice(post("tok-tomas-1", path, body, "ok")), "FAILED nur für Admins der Organisation") << path;
  // A first load asks org/me and then the tab. Tomas may read the former, but the refused tab
  // makes the whole load a failure.
  EXPECT_EQ(notice(load("tok-tomas-1", org::OrgTab::Audit)), "FAILED nur für Admins der Organisation");
  EXPECT_EQ(notice(load("nope", org::OrgTab::Devices)), "FAILED nicht angemeldet");

  // No rights, no ticket: the ordinary connect follows.
  auto ticket_for = [&](const std::string& token, const std::string& vnid) {
    auto req = org::request_ticket(link(token), vnid);
    EXPECT_EQ(req.partner_id, vnid);
    // Two layers of optional: the outer one is empty if the request's thread did not answer in
    // time, which fails the test; the inner one is empty if the relay answered without a ticket,
    // which is a normal result.
    auto v = req.rx.recv_timeout(30s);
    EXPECT_TRUE(v) << "no answer from the ticket thread";
    return v ? *v : std::nullopt;
  };
  EXPECT_FALSE(ticket_for("tok-tomas-1", id));
  EXPECT_FALSE(ticket_for("tok-vera-1", id));

  EXPECT_EQ(notice(post("tok-ilse-1", "org/group/create", {{"name", "Kassen"}}, "Gruppe angelegt.")), "Gruppe angelegt.");
  auto data = loaded(load("tok-ilse-1", org::OrgTab::Groups));
  ASSERT_EQ(data.groups.size(), 1u);
  // Creating the group gave back only a notice, so its number has to be read from a load before
  // items and shares can name it.
  uint64_t gid = data.groups[0]["id"].get<uint64_t>();
  EXPECT_EQ(notice(post("tok-ilse-1", "org/group/items",
                        {{"id", gid}, {"add", {{{"kind", "vn"}, {"ref", id}, {"name", ""}}}}}, "Hinzugefügt.")),
            "Hinzugefügt.");
  // The list of rights leaves out "share", which is why Tomas is refused further down when he
  // tries to pass the group on to Vera.
  EXPECT_EQ(notice(post("tok-ilse-1", "org/share",
                        {{"group_id", gid}, {"target_email", "tomas@ostwerk.de"}, {"target_kind", "user"},
                         {"rights", {"view", "control"}}},
                        "Geteilt.")),
            "Geteilt.");
  {
    // The group is shared by now, so adding an item brings the extra note, which the first add did
    // not have. English checks that the note is translated along with the success text; the
    // language goes back to German right after because the later texts are compared in German.
    i18n::set_language(i18n::kEnglish);
    EXPECT_EQ(notice(post("tok-ilse-1", "org/group/items",
                          {{"id", gid}, {"add", {{{"kind", "tv"}, {"ref", "123456789"}, {"name", "Lager"}}}}},
                          std::string(i18n::tr_literal("Hinzugefügt.")))),
              "Added. Note: this group is shared (1x) - the recipients get the PC too.");
    i18n::set_language(i18n::kGerman);
  }

  // Tomas now holds the shared rights: the PC is listed for him, and a ticket comes
  // that the host's check accepts for this PC.
  auto tdata = loaded(load("tok-tomas-1", org::OrgTab::Groups));
  ASSERT_EQ(tdata.devices.size(), 1u);
  EXPECT_EQ(tdata.devices[0]["rights"], json({"view", "control"}));
  // The fallback is true on purpose, so an answer without is_admin fails here instead of passing
  // as a non-admin.
  EXPECT_EQ(tdata.me.value("is_admin", true), false);
  auto ticket = ticket_for("tok-tomas-1", id);
  ASSERT_TRUE(ticket);
  // Reads the key the running relay signs with from its data folder. Had a new key been made here,
  // the check below would reject the ticket.
  auto signer = relay::Signer::load_or_create(data_.path);
  ASSERT_TRUE(signer);
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto checked = orgticket::check(*ticket, signer->public_key, id, now, {});
  ASSERT_TRUE(std::holds_alternative<orgticket::Ticket>(checked));
  EXPECT_EQ(std::get<orgticket::Ticket>(checked).org, 7);
  EXPECT_EQ(std::get<orgticket::Ticket>(checked).name, "Tomas");
  EXPECT_FALSE(std::get<orgticket::Ticket>(checked).no_confirm);
  // The same ticket, key and time with another PC number are rejected: a ticket is good for the
  // one PC it was issued for.
  EXPECT_TRUE(std::holds_alternative<orgticket::Reject>(orgticket::check(*ticket, signer->public_key, "999999999", now, {})));

  // Passing on stays within what was received: Tomas has no "share" right.
  data = loaded(load("tok-ilse-1", org::OrgTab::Shares));
  ASSERT_EQ(data.shares.size(), 2u) << "the installer's rights and the group share";
  uint64_t share_id = 0;
  // The entries are told apart by the installer member, so the test does not depend on their
  // order. The group share's number is kept because passing it on and revoking it both need it.
  for (const auto& s : data.shares) {
    if (s.value("installer", false)) {
      EXPECT_EQ(s["vnid"], id);
      EXPECT_EQ(s["target_email"], "ilse@ostwerk.de");
    } else {
      share_id = s["id"].get<uint64_t>();
      EXPECT_EQ(s["group_name"], "Kassen");
      EXPECT_EQ(s["orphaned"], false);
    }
  }
  EXPECT_EQ(notice(post("tok-tomas-1", "org/share",
                        {{"parent_id", share_id}, {"target_email", "vera@fern.de"}, {"target_kind", "user"},
                         {"rights", {"view"}}},
                        "Geteilt.")),
            "FAILED Weitergeben nicht erlaubt");
  // The worker fills {n} in the success text with the number of shares taken back, here 1.
  EXPECT_EQ(notice(post("tok-ilse-1", "org/share/revoke", {{"id", share_id}}, "Zurückgenommen ({n}).")),
            "Zurückgenommen (1).");
  // Revoking takes effect with the very next request, without a new sign-in or load.
  EXPECT_FALSE(ticket_for("tok-tomas-1", id));

  // Opening a second PC before the first ticket came drops the first request.
  auto first = org::request_ticket(link("tok-ilse-1"), id);
  // The assignment destroys the first request's receiver, so an answer for the first PC that
  // arrives late has no way into the second request.
  first = org::request_ticket(link("tok-ilse-1"), "111111111");
  EXPECT_EQ(first.partner_id, "111111111");
  auto second = first.rx.recv_timeout(30s);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "an unknown PC gets no ticket";

  // Rename and audit.
  EXPECT_EQ(notice(post("tok-ilse-1", "org/device/rename", {{"vnid", id}, {"name", "Kasse Nord"}}, "Gespeichert.")),
            "Gespeichert.");
  data = loaded(load("tok-ilse-1", org::OrgTab::Audit));
  std::vector<std::string> actions;
  for (const auto& e : data.entries) actions.push_back(e["action"]);
  // Read from the end: enrolment, group, first item, share, second item, revocation, rename. The
  // exact list also shows what leaves no entry: making the set-up code, the refused calls and the
  // ticket requests.
  EXPECT_EQ(actions, (std::vector<std::string>{"device.rename", "share.revoke", "group.items", "share.create",
                                               "group.items", "group.create", "device.enroll"}));
}

TEST_F(OrgRelay, BadBodiesAre400AndChangeNothing) {
  // These bodies go past the page's own code as raw text: one padded beyond 70 KiB, one with the
  // byte 0xFF, which cannot occur in UTF-8, then a wrong type, an empty name, a wrong outermost
  // type and JSON that breaks off.
  const std::string bad[] = {
      std::string(70 * 1024, ' ') + "{}",
      "{\"name\":\"\xff\"}",
      R"({"name":5})",
      R"({"name":""})",
      R"([])",
      "{",
  };
  for (const auto& b : bad) {
    // The plain call is used because it shows the HTTP status; the page's workers would give only
    // the text of the refusal.
    auto r = account::relay_api_call(url_, "org/group/create", "tok-ilse-1", b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << b.substr(0, 60);
  }
  // Each body breaks one rule: a password of three characters, a count just above 25, a negative
  // count, an unknown consent word, and text where a boolean belongs. The relay refuses 26,
  // whereas setup_create_body lowers it to 25 before sending, so both places have to agree on the
  // limit.
  for (json body : {json{{"password", "abc"}}, json{{"password", "abcd"}, {"max_uses", 26}},
                    json{{"password", "abcd"}, {"max_uses", -1}}, json{{"password", "abcd"}, {"consent", "immer"}},
                    json{{"password", "abcd"}, {"no_confirm", "ja"}}}) {
    auto r = account::relay_api_call(url_, "setup/create", "tok-ilse-1", body.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body.dump();
  }
  auto data = loaded(load("tok-ilse-1", org::OrgTab::Groups));
  EXPECT_TRUE(data.groups.empty());
  data = loaded(load("tok-ilse-1", org::OrgTab::Setup, data));
  // Together with the empty group list this shows that the refused bodies were not stored in part.
  EXPECT_TRUE(main::json_array(data.inbox, "pending").empty());
}

// The viewer sends nothing but the PC's ID and its token; the e-mail address, name and
// organisation the host reads must therefore have been added by the relay.
TEST_F(OrgRelay, TheHostIsToldWhoAsksByTheAccountBehindTheToken) {
  auto [control, id] = host(kSecret1);
  Client viewer = Client::open(url_);
  ASSERT_TRUE(viewer.send(net::Connect{id, std::string("tok-ilse-1"), std::nullopt}));
  auto in = control.expect<net::Incoming>();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->viewer);
  EXPECT_EQ(hostside::identity_log_label(*in->viewer), "ilse@ostwerk.de (verified)");
  EXPECT_EQ(hostside::identity_describe(*in->viewer), "Ilse (ilse@ostwerk.de) · Ostwerk");
  EXPECT_EQ(hostside::who_of(*in->viewer).org, 7u);
}

}  // namespace
