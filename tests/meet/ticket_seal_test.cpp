// The viewer-path ticket on the wire, sealed when the meeting has a key.
#include <gtest/gtest.h>

#include "meet/control/grants.hpp"
#include "meet/control/ticket_seal.hpp"

namespace {

using namespace meetcontrol;

// Checks how a viewer ticket travels between two participants and how grants are kept. seal_ticket
// binds the text to the meeting key and both ids in their order, and open_ticket gives it back
// only when all of them match. The wire functions choose between sealed and plain by whether there
// is a key.
MeetingKey key_of(uint8_t b) {
  MeetingKey k;
  k.fill(b);
  return k;
}

TEST(TicketSeal, OpensOnlyUnderTheSameKeyAndParticipants) {
  const std::string ticket = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  const std::string sealed = seal_ticket(key_of(1), 10, 20, ticket);
  EXPECT_EQ(sealed.find(ticket), std::string::npos);
  EXPECT_NE(seal_ticket(key_of(1), 10, 20, ticket), sealed) << "a fresh nonce every time";
  EXPECT_EQ(open_ticket(key_of(1), 10, 20, sealed), ticket);
  EXPECT_FALSE(open_ticket(key_of(2), 10, 20, sealed)) << "other meeting";
  EXPECT_FALSE(open_ticket(key_of(1), 20, 10, sealed)) << "ids swapped";
  EXPECT_FALSE(open_ticket(key_of(1), 10, 21, sealed)) << "another controller";
  std::string flipped = sealed;
  // Picks a letter that differs from the one there, so the text is changed whatever it held.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(open_ticket(key_of(1), 10, 20, flipped));
  // Malformed or cut text must give no ticket instead of throwing.
  for (std::string bad : {std::string(), std::string("short"), std::string("!!!!"), sealed.substr(0, 30)})
    EXPECT_FALSE(open_ticket(key_of(1), 10, 20, bad)) << bad;
}

TEST(TicketSeal, WireFormPlainWithoutKeyAndNoDowngradeWithOne) {
  EXPECT_EQ(ticket_for_wire(std::nullopt, 1, 2, "tok"), "tok");
  EXPECT_EQ(ticket_from_wire(std::nullopt, 1, 2, "tok"), "tok");
  const auto k = std::optional<MeetingKey>(key_of(7));
  EXPECT_EQ(ticket_from_wire(k, 1, 2, ticket_for_wire(k, 1, 2, "tok")), "tok");
  EXPECT_FALSE(ticket_from_wire(k, 1, 2, "ABCDEFGHJKLMNPQRSTUVWXYZ")) << "plain ticket in a sealed meeting";
}

TEST(Grants, SetReplacesPerParticipantAndTakeKeepsOrder) {
  std::vector<Grant> g;
  const auto t = base::Clock::time_point(std::chrono::seconds(5));
  EXPECT_FALSE(set_grant(g, 1, "a", t));
  EXPECT_FALSE(set_grant(g, 2, "b", t));
  EXPECT_FALSE(set_grant(g, 3, "c", t));
  // Marked live so that the replacement below can be seen to reset it.
  g[0].live = true;
  // A changed text is returned for removal, and the new grant goes to the end: a, b, c becomes b,
  // c, a2.
  EXPECT_EQ(set_grant(g, 1, "a2", t), "a");
  EXPECT_FALSE(set_grant(g, 1, "a2", t)) << "same text: nothing to remove";
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].participant, 1u);
  EXPECT_FALSE(g[2].live);
  EXPECT_FALSE(g[2].unmatched_since);
  auto two = take_grants(g, true, 2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].text, "b");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].text, "c");
  EXPECT_EQ(g[1].text, "a2");
  EXPECT_EQ(take_grants(g, false, 0).size(), 2u);
  EXPECT_TRUE(g.empty());
  const std::string id = new_control_id();
  EXPECT_EQ(id.size(), 22u);
  EXPECT_TRUE(id.starts_with("rtc-"));
  // The search starts behind the four characters of the prefix, so the other 18 must be lower-case
  // hex digits.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

}  // namespace
