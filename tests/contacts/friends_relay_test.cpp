// Two friends stores against a real od-relay over TLS on loopback: a request and
// its acceptance across two processes, presence, invitations and removal.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "base/json.hpp"
#include "contacts/friend_actions.hpp"
#include "contacts/friend_calls.hpp"
#include "contacts/friend_notices.hpp"
#include "contacts/friends_sync.hpp"
#include "contacts/presence.hpp"
#include "net/relay_msg.hpp"
#include "relay/store.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/relay/ws_client.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using friends::FriendEvent;
using K = FriendEvent::Kind;
namespace fs = std::filesystem;

// Two different identities of 64 characters each; the relay's database looks a PC up by the
// SHA-256 of its secret.
const std::string kSecretA(64, 'a'), kSecretB(64, 'b');

// One simulated computer. The fixture fills in id from the relay's database, and config is the
// folder its friends cache goes to.
struct Pc {
  std::string secret, id, name;
  fs::path config;
};

// Each test gets a relay process and data folder of its own. The helpers are public because
// child_a and child_b, which are free functions, call them from forked processes.
class FriendsRelay : public ::testing::Test {
 public:
  // The members are initialised in the order they are declared: the certificate authority needs
  // the certs_ folder, and SSL_CERT_FILE needs the authority's file. The variable is set before
  // any connection is made, and forked children inherit it.
  FriendsRelay()
      : data_("od-friends-relay"),
        ca_(certs_.path),
        cert_env_("SSL_CERT_FILE", ca_.ca_cert.c_str()),
        a_{kSecretA, "", "PC A", data_.path / "cfg-a"},
        b_{kSecretB, "", "PC B", data_.path / "cfg-b"} {
    // Both PCs have registered once before: the relay knows their IDs.
    {
      // The inner block closes the database before the relay process starts on the same folder.
      // Registering later with the same secret must give the same ID, which go_online checks.
      fs::create_directories(data_.path / "relay");
      auto store = relay::Store::open(data_.path / "relay" / "relay.db");
      if (!store) throw std::runtime_error("relay.db: " + store.error().text());
      a_.id = *(*store)->id_for_identity(relay::sha256_hex(a_.secret));
      b_.id = *(*store)->id_for_identity(relay::sha256_hex(b_.secret));
    }
    relay_ = std::make_unique<testing_relay::RelayProcess>(
        std::vector<std::string>{"--tls-cert", ca_.cert.string(), "--tls-key", ca_.key.string(), "--token",
                                 "anna:tok-anna"},
        data_.path / "relay");
  }

  // Every call makes a fresh store, so state passes between two stores just through the relay or
  // the config folder. An empty token means a PC without an account.
  std::shared_ptr<friends::Friends> store_for(const Pc& pc, std::string token = "") {
    auto s = std::make_shared<friends::Friends>();
    s->relay = relay_->ws_url();
    s->identity = pc.secret;
    s->device_name = pc.name;
    s->config_dir = pc.config;
    s->token = std::move(token);
    return s;
  }
  // Keeps the PC registered (online) while the client lives.
  testing_relay::Client go_online(const Pc& pc) {
    auto c = testing_relay::Client::open(relay_->ws_url());
    c.text(net::host_register_text(pc.secret, pc.name, true));
    auto r = c.expect<net::Registered>();
    // Another ID would mean that the rest of the test watches the wrong PC, so this stops it at
    // once.
    if (!r || r->id != pc.id) throw std::runtime_error("registration failed");
    return c;
  }

  // The product's own sync calls, with their limits set here.
  static friends::SyncDeps deps() {
    auto d = friends::real_sync_deps();
    d.limits = {5000ms, 10000ms};
    return d;
  }
  // Rounds until `done` holds, for at most 20 s.
  static bool rounds_until(friends::Friends& s, const std::function<bool()>& done) {
    // The deadline is checked between rounds, so a slow last round can run past it.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      friends::sync_round(s, deps());
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Events of other kinds that come before the wanted one are taken from the queue and lost, while
  // later ones stay. Waits must therefore follow the order in which the events arise: waiting for
  // Accepted first would swallow an earlier RequestSent.
  static std::optional<FriendEvent> wait_event(friends::Friends& s, K kind) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      while (auto e = friends::pop_event(*s.events))
        if (e->kind == kind) return e;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Store b must belong to b_, whose ID the request goes to. RequestSent is awaited because
  // sending finishes in the background. Store a is not synced here, so it learns of the friendship
  // in its own later rounds.
  void befriend(friends::Friends& a, friends::Friends& b) {
    ASSERT_TRUE(friends::send_request(a, b_.id));
    ASSERT_TRUE(wait_event(a, K::RequestSent));
    ASSERT_TRUE(rounds_until(b, [&] { return !b.incoming_requests().empty(); }));
    ASSERT_TRUE(friends::accept(b, b.incoming_requests()[0]));
    ASSERT_TRUE(wait_event(b, K::Accepted));
  }

  testsupport::TempDir data_, certs_{"od-friends-ca"};
  testing_relay::TestCa ca_;
  testing_relay::ScopedEnv cert_env_;
  Pc a_, b_;
  std::unique_ptr<testing_relay::RelayProcess> relay_;
};

// The child's steps; its exit code tells the test which step failed.
int child_a(FriendsRelay* t, const Pc& a, const Pc& b, std::shared_ptr<friends::Friends> s) {
  // The ID goes in as a user would write it, grouped like "123 456 789", and must come back in the
  // same form.
  auto sent = friends::send_request(*s, b.id.substr(0, 3) + " " + b.id.substr(3, 3) + " " + b.id.substr(6));
  if (!sent || *sent != b.id.substr(0, 3) + " " + b.id.substr(3, 3) + " " + b.id.substr(6)) return 10;
  auto e = FriendsRelay::wait_event(*s, K::RequestSent);
  if (!e) return 11;
  // Needs B's acceptance and B's registration both, which is why B stays connected until the
  // marker appears.
  if (!FriendsRelay::rounds_until(*s, [&] {
        auto f = s->sorted_friends();
        return f.size() == 1 && f[0].vnid == b.id && f[0].online;
      }))
    return 12;
  (void)t;
  (void)a;
  return 0;
}

// The connection in online lives until this function returns. Dropping it earlier would take B
// offline while A is still waiting to see it online.
int child_b(FriendsRelay* t, const Pc& b, const Pc& a, std::shared_ptr<friends::Friends> s, const fs::path& marker) {
  auto online = t->go_online(b);
  if (!FriendsRelay::rounds_until(*s, [&] {
        auto in = s->incoming_requests();
        return in.size() == 1 && in[0].vnid == a.id && in[0].name == "PC A";
      }))
    return 20;
  auto ok = friends::accept(*s, s->incoming_requests()[0]);
  if (!ok) return 21;
  if (!FriendsRelay::wait_event(*s, K::Accepted)) return 22;
  // Online until the other side has seen it.
  for (auto until = std::chrono::steady_clock::now() + 30s; !fs::exists(marker);) {
    if (std::chrono::steady_clock::now() > until) return 23;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

// Polls with WNOHANG so that a hanging child cannot block the test. A child killed by a signal
// gives 128 plus the signal number, and one that outlives the limit is ended and gives -1. The pid
// becomes -1 once reaped, so it is not waited for twice.
int exit_code(pid_t& pid, std::chrono::seconds limit) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(20ms);
  }
  testsupport::end_child(pid);
  return -1;
}

// A is awaited first, and then the marker releases B. It is written even if A failed, so B need
// not run into its own time limit. The children leave through _exit, which skips the fixture's
// destructors: the relay and the folders belong to the parent.
TEST_F(FriendsRelay, ARequestAndItsAcceptanceAcrossTwoProcesses) {
  const fs::path marker = data_.path / "a-saw-b";
  pid_t pb = testsupport::fork_child();
  if (pb == 0) _exit(child_b(this, b_, a_, store_for(b_), marker));
  pid_t pa = testsupport::fork_child();
  if (pa == 0) _exit(child_a(this, a_, b_, store_for(a_)));
  EXPECT_EQ(exit_code(pa, 60s), 0);
  std::ofstream(marker) << "done";
  EXPECT_EQ(exit_code(pb, 30s), 0);
  // Both cache files hold the friendship.
  for (const auto& [pc, other] : {std::pair{a_, b_.id}, std::pair{b_, a_.id}}) {
    // Read after both processes have ended, so the friendship must have reached the disk and not
    // just the stores' memory.
    auto book = friends::load_cache(pc.config);
    ASSERT_EQ(book.freunde.size(), 1u) << pc.name;
    EXPECT_EQ(book.freunde[0].vnid, other);
    EXPECT_EQ(book.vnid, pc.id);
  }
}

TEST_F(FriendsRelay, InvitationsArriveAndAreDismissedAtTheRelay) {
  auto a = store_for(a_), b = store_for(b_);
  befriend(*a, *b);
  auto online = go_online(b_);
  // Store a has not synced since its request, so it has no friend to invite until a round brings
  // the acceptance.
  ASSERT_TRUE(rounds_until(*a, [&] {
    auto f = a->sorted_friends();
    return f.size() == 1 && f[0].online;
  }));
  const std::string link = "https://meet.test/?room=42&pass=pw";
  // The blanks around title and link are there on purpose: the other side must receive both
  // without them.
  ASSERT_TRUE(friends::invite_to_meeting(*a, a->sorted_friends()[0], " Mit PC B ", " " + link + " "));
  EXPECT_EQ(wait_event(*a, K::InvitationDelivered)->text, "PC B");
  // A link carrying a key after the "#" is refused on this side, before anything goes to the
  // relay.
  EXPECT_EQ(friends::invite_to_meeting(*a, a->sorted_friends()[0], "x", link + "#k=1").error().kind,
            friends::ContactError::Kind::KeyInLink);

  ASSERT_TRUE(rounds_until(*b, [&] { return b->invitations().size() == 1; }));
  auto inv = b->invitations()[0];
  EXPECT_EQ(inv.link, link);
  EXPECT_EQ(inv.titel, "Mit PC B");
  auto invited = wait_event(*b, K::Invited);
  ASSERT_TRUE(invited);
  EXPECT_EQ(invited->text, "PC A");

  app_meet::LinkServices links;
  links.meeting_web_base = [] { return std::string("https://meet.test"); };
  links.relay_base = [] { return std::string("https://relay.test"); };
  std::vector<std::string> opened;
  links.open_app_window = [&](const std::string& url) {
    opened.push_back(url);
    return app_meet::LaunchOutcome::Started;
  };
  // Runs the withdrawal directly on this thread, so the relay has dealt with it when
  // open_meeting_link returns and its list can be checked without waiting.
  links.dismiss = [](friends::RelayContext c, std::vector<std::string> ids) {
    friends::withdraw_invitations_worker(std::move(c), std::move(ids));
  };
  std::string notice;
  app_meet::open_meeting_link(*b, {inv.id, inv.link, true}, notice, links);
  EXPECT_EQ(opened, std::vector<std::string>{link + "&app=1"});
  EXPECT_TRUE(b->invitations().empty());
  // The relay no longer lists it.
  auto left = friends::relay_post(relay_->ws_url(), "einladungen", friends::auth_body(b->relay_context()));
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["einladungen"], nlohmann::json::array());

  // A link outside the meeting page is not opened, and still dismissed.
  ASSERT_TRUE(friends::invite_to_meeting(*a, a->sorted_friends()[0], "", "https://evil.test/?room=1"));
  ASSERT_TRUE(rounds_until(*b, [&] { return b->invitations().size() == 1; }));
  app_meet::open_meeting_link(*b, {b->invitations()[0].id, b->invitations()[0].link, true}, notice, links);
  // Still the one link from before: the refused one added nothing, although its invitation is gone
  // from the relay as well.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(notice, "Dieser Einladungslink zeigt nicht auf die Meeting-Seite - nicht geöffnet.");
  left = friends::relay_post(relay_->ws_url(), "einladungen", friends::auth_body(b->relay_context()));
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["einladungen"], nlohmann::json::array());

  // Removing ends it on both sides.
  ASSERT_TRUE(friends::remove(*a, a->sorted_friends()[0]));
  EXPECT_EQ(wait_event(*a, K::Removed)->text, "PC B");
  // Store b is told nothing directly; the friend disappears when one of its own sync rounds
  // fetches the new state.
  EXPECT_TRUE(rounds_until(*b, [&] { return b->sorted_friends().empty(); }));
}

// The same watch is polled with and without an account token. Without one the relay gives the
// online state but leaves the name blank; with one it names both PCs, even A, for which no
// connection is opened here.
TEST_F(FriendsRelay, PresenceFollowsTheHubAndNamesNeedTheAccount) {
  auto a = store_for(a_, "tok-anna"), b = store_for(b_);
  ASSERT_TRUE(friends::send_request(*a, b_.id));
  ASSERT_TRUE(wait_event(*a, K::RequestSent));
  ASSERT_TRUE(rounds_until(*b, [&] { return !b->incoming_requests().empty(); }));
  ASSERT_TRUE(friends::accept(*b, b->incoming_requests()[0]));
  ASSERT_TRUE(wait_event(*b, K::Accepted));

  auto watch = std::make_shared<presence::OnlineWatch>();
  watch->relay_url = relay_->ws_url();
  watch->set_ids({b_.id, a_.id});
  presence::PollDeps signed_in, anonymous;
  signed_in.token = [] { return std::optional<std::string>("tok-anna"); };
  anonymous.token = [] { return std::optional<std::string>(); };

  // Held in an optional so that reset() can close the connection in the middle of the test.
  std::optional<testing_relay::Client> online(go_online(b_));
  ASSERT_TRUE(presence::poll_once(*watch, anonymous));
  auto st = watch->copy_states();
  EXPECT_TRUE(st[b_.id].online);
  EXPECT_EQ(st[b_.id].name, "");
  ASSERT_TRUE(presence::poll_once(*watch, signed_in));
  st = watch->copy_states();
  EXPECT_EQ(st[b_.id].name, "PC B");
  EXPECT_EQ(st[a_.id].name, "PC A");

  online.reset();  // B's PC goes away
  bool offline = false;
  // The relay notices the closed connection a little later, so the poll is repeated until B is
  // offline and has a last-seen time.
  for (auto until = std::chrono::steady_clock::now() + 10s; !offline && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(presence::poll_once(*watch, signed_in));
    st = watch->copy_states();
    offline = !st[b_.id].online && st[b_.id].seen > 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(offline);
  EXPECT_EQ(st[b_.id].name, "PC B");
  // A's list shows the last-seen time from the hub.
  ASSERT_TRUE(rounds_until(*a, [&] {
    // The friends list and the presence watch ask the relay separately and must end up with the
    // same last-seen time.
    auto f = a->sorted_friends();
    return f.size() == 1 && !f[0].online && f[0].gesehen == st[b_.id].seen;
  }));
  // An unknown token is refused; the states stay.
  presence::PollDeps stale;
  stale.token = [] { return std::optional<std::string>("tok-stale"); };
  // A refused poll returns false and leaves the earlier states untouched, so a token that has
  // become invalid does not blank the display.
  EXPECT_FALSE(presence::poll_once(*watch, stale));
  EXPECT_EQ(watch->copy_states()[b_.id].seen, st[b_.id].seen);
}

}  // namespace
