// The pairing hub with fake connections and a manual clock.
#include "relay/hub.hpp"

#include <gtest/gtest.h>

#include "net/relay_msg.hpp"
#include "relay/tunnel_switch_watch.hpp"
#include "tests/relay/relay_process.hpp"

namespace {

using namespace std::chrono_literals;

struct FakePeer : relay::Peer {
  std::vector<std::string> texts, binaries;
  bool closed = false;
  std::weak_ptr<relay::Peer> partner;
  void send_text(std::string t) override { texts.push_back(std::move(t)); }
  void send_binary(std::string d) override { binaries.push_back(std::move(d)); }
  void close() override { closed = true; }
  void set_partner(const relay::PeerPtr& to) override { partner = to; }
  std::string remote_address() const override { return "10.0.0.9"; }
  template <class T>
  std::optional<T> last() const {
    if (texts.empty()) return std::nullopt;
    auto m = net::parse_relay_msg(texts.back());
    if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
    return std::get<T>(*m);
  }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_relay::make_temp_dir("hub");
    store_ = std::move(*relay::Store::open(dir_ / "relay.db"));
    relay::HubLimits lim;
    lim.pending_timeout = 30s;
    lim.idle_timeout = 60s;
    hub_.emplace(*store_, clock_, lim);
  }
  void TearDown() override {
    hub_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<FakePeer> peer() {
    auto p = std::make_shared<FakePeer>();
    hub_->on_open(p);
    return p;
  }
  std::string host(const std::shared_ptr<FakePeer>& p, char fill, bool multi) {
    hub_->on_text(p, net::host_register_text(std::string(64, fill), "PC", multi));
    auto r = p->last<net::Registered>();
    return r ? r->id : "";
  }

  std::filesystem::path dir_;
  std::unique_ptr<relay::Store> store_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::optional<relay::Hub> hub_;
};

TEST_F(HubTest, PendingSessionExpiresOnTheClock) {
  auto control = peer();
  std::string id = host(control, 'a', true);
  auto viewer = peer();
  hub_->on_text(viewer, net::connect_text(id, ""));
  auto in = control->last<net::Incoming>();
  ASSERT_TRUE(in);
  hub_->on_binary(viewer, "too early");  // not paired yet
  EXPECT_EQ(hub_->stats().dropped_binary, 1u);

  clock_->advance(29s);
  hub_->tick();
  EXPECT_FALSE(viewer->closed);
  clock_->advance(2s);
  hub_->tick();
  EXPECT_EQ(viewer->last<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "timeout");
  EXPECT_TRUE(viewer->closed);
  EXPECT_EQ(hub_->session_count(), 0u);

  auto tunnel = peer();
  hub_->on_text(tunnel, net::build_relay_msg(net::HostAttach{std::string(64, 'a'), in->sid}));
  EXPECT_EQ(tunnel->last<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "attach refused");
}

TEST_F(HubTest, ConnectionsThatNeverSayWhoTheyAreAreClosed) {
  auto silent = peer();
  auto control = peer();
  host(control, 'b', false);
  clock_->advance(61s);
  hub_->tick();
  EXPECT_TRUE(silent->closed);
  EXPECT_FALSE(control->closed);
}

TEST_F(HubTest, AHostCannotRefuseOrReachAnotherHostsSession) {
  auto control_a = peer(), control_b = peer();
  std::string id_a = host(control_a, 'a', true);
  host(control_b, 'b', true);
  auto viewer = peer();
  hub_->on_text(viewer, net::connect_text(id_a, ""));
  auto in = control_a->last<net::Incoming>();
  ASSERT_TRUE(in);

  hub_->on_text(control_b, net::build_relay_msg(net::SessionRefuse{in->sid, "max_sessions"}));
  EXPECT_FALSE(viewer->closed);
  hub_->on_binary(control_b, "intruder");
  EXPECT_TRUE(viewer->binaries.empty());

  auto tunnel = peer();
  hub_->on_text(tunnel, net::build_relay_msg(net::HostAttach{std::string(64, 'a'), in->sid}));
  hub_->on_binary(viewer, "hello");
  EXPECT_EQ(tunnel->binaries, std::vector<std::string>{"hello"});
  EXPECT_TRUE(control_a->binaries.empty());
  EXPECT_TRUE(control_b->binaries.empty());
}

TEST_F(HubTest, BadRegistrationsAreRefused) {
  for (std::string secret : {std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'), std::string()}) {
    auto p = peer();
    hub_->on_text(p, net::host_register_text(secret, "PC", true));
    EXPECT_EQ(p->last<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "bad registration") << secret;
    EXPECT_TRUE(p->closed);
  }
  EXPECT_EQ(hub_->online_hosts(), 0u);
}

TEST_F(HubTest, VerifiedViewerIdentityFromAToken) {
  ASSERT_TRUE(store_->add_token("sekret", "anna"));
  auto control = peer();
  std::string id = host(control, 'c', true);
  auto viewer = peer();
  hub_->on_text(viewer, net::connect_text(id, "sekret"));
  auto in = control->last<net::Incoming>();
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->viewer);
  EXPECT_TRUE(in->viewer->verified);
  EXPECT_EQ(in->viewer->name, "anna");

  auto other = peer();
  hub_->on_text(other, net::connect_text(id, "wrong"));
  auto in2 = control->last<net::Incoming>();
  ASSERT_TRUE(in2);
  EXPECT_FALSE(in2->viewer);
}

}  // namespace

// Hosts without "multi" carry their one session on the control connection itself: each
// connection's messages reach only its own session, also after a session ends and a new
// one starts, or the host comes back on a new connection.
TEST_F(HubTest, SessionsCarriedOnControlConnectionsStayApart) {
  auto control_a = peer(), control_b = peer();
  std::string id_a = host(control_a, 'a', false), id_b = host(control_b, 'b', false);
  auto va = peer(), vb = peer();
  hub_->on_text(va, net::connect_text(id_a, ""));
  hub_->on_text(vb, net::connect_text(id_b, ""));
  ASSERT_TRUE(va->last<net::Paired>());
  ASSERT_TRUE(vb->last<net::Paired>());

  hub_->on_binary(va, "to-a");
  hub_->on_binary(vb, "to-b");
  hub_->on_binary(control_a, "from-a");
  hub_->on_binary(control_b, "from-b");
  EXPECT_EQ(control_a->binaries, std::vector<std::string>{"to-a"});
  EXPECT_EQ(control_b->binaries, std::vector<std::string>{"to-b"});
  EXPECT_EQ(va->binaries, std::vector<std::string>{"from-a"});
  EXPECT_EQ(vb->binaries, std::vector<std::string>{"from-b"});

  // A second viewer of A is turned away while the first is in.
  auto busy = peer();
  hub_->on_text(busy, net::connect_text(id_a, ""));
  EXPECT_EQ(busy->last<net::ErrorMsg>().value_or(net::ErrorMsg{}).msg, "busy");

  // A's session ends; its control connection reaches nobody until the next viewer comes.
  hub_->on_text(va, net::build_relay_msg(net::Bye{"done"}));
  EXPECT_TRUE(va->closed);
  hub_->on_binary(control_a, "after-end");
  EXPECT_EQ(va->binaries, std::vector<std::string>{"from-a"});
  EXPECT_EQ(vb->binaries, std::vector<std::string>{"from-b"});
  auto va2 = peer();
  hub_->on_text(va2, net::connect_text(id_a, ""));
  ASSERT_TRUE(va2->last<net::Paired>());
  hub_->on_binary(control_a, "to-second");
  EXPECT_EQ(va2->binaries, std::vector<std::string>{"to-second"});
  EXPECT_EQ(hub_->stats().dropped_binary, 1u);

  // The host ends its session from the control connection with "bye".
  hub_->on_text(control_a, net::build_relay_msg(net::Bye{"host"}));
  EXPECT_TRUE(va2->closed);
  EXPECT_EQ(hub_->sessions_of(id_a).size(), 0u);

  // B comes back on a new connection: the old one's session ends, the old one reaches nobody.
  auto control_b2 = peer();
  host(control_b2, 'b', false);
  EXPECT_TRUE(vb->closed);
  EXPECT_TRUE(control_b->closed);
  hub_->on_binary(control_b, "stale");
  hub_->on_close(control_b);
  auto vb2 = peer();
  hub_->on_text(vb2, net::connect_text(id_b, ""));
  ASSERT_TRUE(vb2->last<net::Paired>());
  hub_->on_binary(control_b2, "fresh");
  EXPECT_EQ(vb2->binaries, std::vector<std::string>{"fresh"});
  EXPECT_EQ(vb->binaries, std::vector<std::string>{"from-b"});
  EXPECT_EQ(hub_->session_count(), 1u);

  // The control connection closes: its session goes with it.
  hub_->on_close(control_b2);
  EXPECT_TRUE(vb2->closed);
  EXPECT_EQ(hub_->session_count(), 0u);
}

// The server's connections carry binary messages to the partner they were told of,
// without asking the hub: at every step of sessions starting and ending, each
// connection's partner is exactly where the hub itself would route its message.
TEST_F(HubTest, PartnerLinksFollowTheHubsRouting) {
  std::vector<std::shared_ptr<FakePeer>> all;
  auto make = [&] {
    all.push_back(peer());
    return all.back();
  };
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const auto& p : all) {
      for (const auto& r : all) r->binaries.clear();
      auto to = p->partner.lock();
      hub_->on_binary(p, "probe");
      for (const auto& r : all)
        EXPECT_EQ(r->binaries.size(), r == to ? 1u : 0u) << "peer " << (&p - all.data()) << " reached " << (&r - all.data());
    }
  };
  auto control = make();
  std::string multi = host(control, 'a', true);
  auto viewer = make();
  hub_->on_text(viewer, net::connect_text(multi, ""));
  auto in = control->last<net::Incoming>();
  ASSERT_TRUE(in);
  agree("pending");
  auto tunnel = make();
  hub_->on_text(tunnel, net::build_relay_msg(net::HostAttach{std::string(64, 'a'), in->sid}));
  EXPECT_EQ(viewer->partner.lock(), tunnel);
  agree("attached");
  hub_->on_text(viewer, net::build_relay_msg(net::Bye{"done"}));
  EXPECT_FALSE(tunnel->partner.lock());
  agree("viewer left");

  auto single = make();
  std::string one = host(single, 'b', false);
  auto v2 = make();
  hub_->on_text(v2, net::connect_text(one, ""));
  EXPECT_EQ(single->partner.lock(), v2);
  agree("carried on the control connection");
  hub_->on_close(v2);
  agree("its viewer gone");
  auto v3 = make();
  hub_->on_text(v3, net::connect_text(one, ""));
  EXPECT_EQ(single->partner.lock(), v3);
  agree("the next viewer");
  auto again = make();
  host(again, 'b', false);
  EXPECT_FALSE(v3->partner.lock());
  agree("the host came back on a new connection");

  auto v4 = make();
  hub_->on_text(v4, net::connect_text(multi, ""));
  auto in4 = control->last<net::Incoming>();
  ASSERT_TRUE(in4);
  auto t4 = make();
  hub_->on_text(t4, net::build_relay_msg(net::HostAttach{std::string(64, 'a'), in4->sid}));
  hub_->on_close(t4);
  EXPECT_FALSE(v4->partner.lock());
  agree("the tunnel closed");
}

// The operator's tunnel switch and the hosts' connections, in the orders they meet in the field.
class SwitchWatchTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    auto t = relay::TunnelStore::open(dir_ / "relay.db");
    ASSERT_TRUE(t) << t.error().text();
    tunnels_ = std::move(*t);
  }
  void TearDown() override {
    tunnels_.reset();
    HubTest::TearDown();
  }
  void put(const std::string& id, bool on, std::string pin = "") {
    relay::TunnelDevice d;
    d.vnid = id;
    d.org = 7;
    d.key_pin = std::move(pin);
    d.tunnel_enabled = on;
    ASSERT_TRUE(tunnels_->put_device(d));
  }
  static int checks(const FakePeer& p) {
    int n = 0;
    for (const auto& t : p.texts)
      if (auto m = net::parse_relay_msg(t); m && std::holds_alternative<net::TunnelCheck>(*m)) ++n;
    return n;
  }
  std::unique_ptr<relay::TunnelStore> tunnels_;
};

// A PC offline when its tunnel is switched, or whose connection ends before it asked, is
// told on its next registration, once per registration, until it asks.
TEST_F(SwitchWatchTest, ACheckIsToldAgainOnEachNewRegistrationUntilThePcAsks) {
  auto first = peer();
  const std::string id = host(first, 'a', true);
  relay::TunnelSwitchWatch watch(*hub_, *tunnels_);
  EXPECT_EQ(watch.poll(), 0);
  put(id, true);
  EXPECT_EQ(watch.poll(), 1);
  EXPECT_EQ(checks(*first), 1);
  EXPECT_EQ(watch.poll(), 0) << "the same registration is told once";

  // The agent restarts before it acted on the check.
  hub_->on_close(first);
  EXPECT_EQ(watch.poll(), 0);
  auto second = peer();
  host(second, 'a', true);
  EXPECT_EQ(watch.poll(), 1);
  EXPECT_EQ(checks(*second), 1);
  // It is replaced at once by a third connection, with no poll in between offline.
  auto third = peer();
  host(third, 'a', true);
  EXPECT_EQ(watch.poll(), 1);
  EXPECT_EQ(checks(*third), 1);

  // The PC asked: nothing more is owed.
  watch.asked(id);
  hub_->on_close(third);
  auto fourth = peer();
  host(fourth, 'a', true);
  EXPECT_EQ(watch.poll(), 0);
  EXPECT_EQ(checks(*fourth), 0);

  // Switched off while the PC is away, and on and off again while it is online.
  hub_->on_close(fourth);
  put(id, false);
  EXPECT_EQ(watch.poll(), 0);
  auto fifth = peer();
  host(fifth, 'a', true);
  EXPECT_EQ(watch.poll(), 1);
  EXPECT_EQ(checks(*fifth), 1);
  put(id, true);
  EXPECT_EQ(watch.poll(), 1) << "a new switch is a new check for the same connection";
  EXPECT_EQ(checks(*fifth), 2);
}

// When the relay starts it cannot know what was switched while it was down: a PC switched
// on that has not enrolled is told when it registers; an enrolled or switched-off one is not.
TEST_F(SwitchWatchTest, AtTheStartAPcSwitchedOnThatHasNotEnrolledIsTold) {
  auto waiting = peer(), enrolled = peer(), off = peer();
  put(host(waiting, 'a', true), true);
  put(host(enrolled, 'b', true), true, "sha256:0123");
  put(host(off, 'c', true), false);
  relay::TunnelSwitchWatch watch(*hub_, *tunnels_);
  EXPECT_EQ(watch.poll(), 1);
  EXPECT_EQ(checks(*waiting), 1);
  EXPECT_EQ(checks(*enrolled), 0);
  EXPECT_EQ(checks(*off), 0);
  EXPECT_EQ(watch.poll(), 0);
}
