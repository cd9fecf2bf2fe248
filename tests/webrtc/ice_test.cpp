/*
 * Runs two ICE agents against each other over a simulated link and a clock moved by hand, so half
 * a minute of timeouts passes without waiting. Each step ticks both agents, hands the datagrams of
 * one to the other if the link lets them through, and advances the time. A test first sets the
 * remote credentials and candidates, may replace the link to lose datagrams, then runs for a span
 * and reads states, roles and selected addresses.
 */
#include "webrtc/ice.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace webrtc;
using Clock = IceAgent::Clock;
using namespace std::chrono_literals;

// No socket is opened on these: step compares a datagram's target with them and passes the
// sender's own as its source.
const Address kA{{10, 0, 0, 1}, 4000};
const Address kB{{10, 0, 0, 2}, 5000};

struct Net {
  IceAgent a, b;
  // These are each agent's own credentials; a test still has to give them to the other side. The
  // default roles differ, so no conflict arises unless a test asks for one.
  Net(IceRole ra = IceRole::Controlling, uint64_t ta = 1, IceRole rb = IceRole::Controlled, uint64_t tb = 2)
      : a(ra, "aaaa", "apassword-apassword-a", ta, Clock::time_point{}),
        b(rb, "bbbb", "bpassword-bpassword-b", tb, Clock::time_point{}) {}
  // Declared after the agents and so not yet initialised when they are built, which is why the
  // constructor passes them an equal zero time of its own.
  Clock::time_point now{};
  // Decides per datagram whether it arrives (from, to, bytes).
  std::function<bool(const Address&, const Address&, std::vector<uint8_t>&)> link = [](auto&, auto&, auto&) {
    return true;
  };

  // b's queue is emptied after a's datagrams were delivered, so an answer b queues on receipt
  // reaches a within the same step. What a queues in return waits for the next one, 10 ms later.
  void step() {
    a.tick(now);
    b.tick(now);
    // The address is compared first, so a link that counts its calls sees just the datagrams meant
    // for the other agent.
    for (auto& o : a.take_outgoing())
      if (o.to == kB && link(kA, kB, o.bytes)) b.receive(o.bytes, kA, now);
    for (auto& o : b.take_outgoing())
      if (o.to == kA && link(kB, kA, o.bytes)) a.receive(o.bytes, kB, now);
    now += 10ms;
  }
  void run_for(std::chrono::milliseconds d) {
    auto end = now + d;
    while (now < end) step();
  }
};

TEST(Ice, ControllingSideNominatesAndBothSelectTheSamePair) {
  Net n;
  n.a.set_remote_credentials("bbbb", "bpassword-bpassword-b");
  n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  n.a.add_remote_candidate(kB, IceAgent::priority(126));
  // b learns a only as a peer-reflexive candidate from a's checks.
  n.run_for(2s);
  ASSERT_EQ(n.a.state(), IceState::Connected);
  ASSERT_EQ(n.b.state(), IceState::Connected);
  EXPECT_EQ(n.a.selected(), kB);
  EXPECT_EQ(n.b.selected(), kA);
}

TEST(Ice, ARoleConflictLeavesTheLargerTieBreakerInControlAndConnects) {
  struct Case {
    IceRole ra;
    uint64_t ta;
    IceRole rb;
    uint64_t tb;
    IceRole want_a;
  };
  const Case cases[] = {
      {IceRole::Controlling, 9, IceRole::Controlling, 3, IceRole::Controlling},
      {IceRole::Controlling, 3, IceRole::Controlling, 9, IceRole::Controlled},
      {IceRole::Controlled, 9, IceRole::Controlled, 3, IceRole::Controlling},
      {IceRole::Controlled, 3, IceRole::Controlled, 9, IceRole::Controlled},
  };
  for (const auto& c : cases) {
    Net n(c.ra, c.ta, c.rb, c.tb);
    n.a.set_remote_credentials("bbbb", "bpassword-bpassword-b");
    n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
    n.a.add_remote_candidate(kB, IceAgent::priority(126));
    // Both sides know the other's address here, so the check of either may be the first to meet
    // the conflict.
    n.b.add_remote_candidate(kA, IceAgent::priority(126));
    n.run_for(3s);
    SCOPED_TRACE(std::to_string(c.ta) + " vs " + std::to_string(c.tb));
    EXPECT_EQ(n.a.role(), c.want_a);
    EXPECT_NE(n.a.role(), n.b.role());
    // One agent changes and the other stays. With 9 against 3, b gives way if both began as
    // controlling, and a takes over if both began as controlled.
    EXPECT_EQ(n.a.role_switches() + n.b.role_switches(), 1);
    EXPECT_EQ(n.a.state(), IceState::Connected);
    EXPECT_EQ(n.b.state(), IceState::Connected);
    EXPECT_EQ(n.a.selected(), kB);
    EXPECT_EQ(n.b.selected(), kA);
  }
}

TEST(Ice, ChecksWithAWrongIntegrityAreIgnored) {
  Net n;
  // a protects its checks with the password it believes is b's, so b cannot verify them. b was
  // given no candidate and could learn a's address from a valid check alone, so neither side
  // selects anything.
  n.a.set_remote_credentials("bbbb", "not-the-password-of-b");
  n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  n.a.add_remote_candidate(kB, IceAgent::priority(126));
  n.run_for(3s);
  EXPECT_EQ(n.b.valid_requests(), 0u);
  EXPECT_FALSE(n.b.selected());
  EXPECT_FALSE(n.a.selected());
  // And a username for another agent is ignored too.
  Net m;
  // The password is the right one this time, which leaves the username as the reason for the
  // refusal.
  m.a.set_remote_credentials("cccc", "bpassword-bpassword-b");
  m.a.add_remote_candidate(kB, 1);
  m.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  m.run_for(1s);
  EXPECT_EQ(m.b.valid_requests(), 0u);
}

TEST(Ice, LostChecksAreRetransmittedAndNoAnswerFailsAfterTheTimeout) {
  Net n;
  n.a.set_remote_credentials("bbbb", "bpassword-bpassword-b");
  n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  n.a.add_remote_candidate(kB, 1);
  int dropped = 0;
  // The counter covers both directions: calls 0, 1 and 2 return false and later ones true.
  n.link = [&](auto&, auto&, auto&) { return dropped++ >= 3; };  // the first three datagrams are lost
  n.run_for(5s);
  EXPECT_EQ(n.a.state(), IceState::Connected);

  Net dead;
  dead.a.set_remote_credentials("bbbb", "bpassword-bpassword-b");
  dead.a.add_remote_candidate(kB, 1);
  dead.link = [](auto&, auto&, auto&) { return false; };
  // The two spans bracket the timeout: still checking after 29 s without an answer, failed by 31
  // s.
  dead.run_for(29s);
  EXPECT_EQ(dead.a.state(), IceState::Checking);
  dead.run_for(2s);
  EXPECT_EQ(dead.a.state(), IceState::Failed);
}

TEST(Ice, MissingConsentDisconnectsForAWhileAndFailsAfterTheConsentTimeout) {
  Net n;
  n.a.set_remote_credentials("bbbb", "bpassword-bpassword-b");
  n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  n.a.add_remote_candidate(kB, 1);
  n.run_for(1s);
  ASSERT_EQ(n.a.state(), IceState::Connected);
  n.run_for(20s);  // consent checks keep it connected
  EXPECT_EQ(n.a.state(), IceState::Connected);
  bool cut = true;
  // The link reads cut by reference, so flipping the flag closes or opens the path in both
  // directions without replacing the function.
  n.link = [&](auto&, auto&, auto&) { return !cut; };
  n.run_for(12s);
  EXPECT_EQ(n.a.state(), IceState::Disconnected);
  cut = false;  // the path comes back: consent resumes
  n.run_for(7s);
  EXPECT_EQ(n.a.state(), IceState::Connected);
  cut = true;
  // A new outage, since consent was renewed in between. The 12 s before were short enough to
  // recover from; 32 s are not, and both agents fail because neither hears the other.
  n.run_for(32s);
  EXPECT_EQ(n.a.state(), IceState::Failed);
  EXPECT_EQ(n.b.state(), IceState::Failed);
}

TEST(Ice, GarbageIsIgnored) {
  Net n;
  n.b.set_remote_credentials("aaaa", "apassword-apassword-a");
  // The leading zero bits fit a STUN message, but bytes 4 to 7 are not its magic cookie.
  std::vector<uint8_t> junk(64, 0x01);
  n.b.receive(junk, kA, n.now);
  n.b.receive({}, kA, n.now);
  // No step runs in this test, so the queue could hold nothing but an answer to the junk, and none
  // may be sent.
  EXPECT_TRUE(n.b.take_outgoing().empty());
}

}  // namespace
