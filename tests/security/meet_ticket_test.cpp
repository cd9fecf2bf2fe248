/*
 * Exercises the ticket store: tokens are created, kept sealed in one JSON file, loaded back until
 * they expire, and removed by token or by digest. Tests that touch the file go through a Fixture,
 * whose own folders and hand-moved clock make each expiry exact to the second. Damaged input is
 * tried both through the file and directly through read_claims and parse_tickets, which take the
 * current time as a plain number.
 */
#include "security/meet_ticket.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "security/sealed_text.hpp"
#include "tests/security/test_env.hpp"

namespace {

using namespace meetticket;
using namespace std::chrono_literals;

struct Fixture {
  testenv::Folders env;
  base::ManualClock clock;  // wall time 1'700'000'000
  Fixture() { env.write(env.config / "identity.txt", std::string(64, 'a')); }
};

TEST(MeetTicket, DigestVector) {
  EXPECT_EQ(ticket_digest("ABCDEFGHJKLMNPQRSTUVWXYZ"), "3c7453b86fde89b7");
  EXPECT_EQ(ticket_digest("x").size(), 16u);
}

TEST(MeetTicket, CreatedTokensAreStoredSealedAndPrivate) {
  Fixture f;
  std::string token = create_ticket("Anna\tB", f.clock);
  ASSERT_EQ(token.size(), 24u);
  for (char c : token) EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << c;
  auto text = f.env.read(tickets_path());
  EXPECT_EQ(text.find(token), std::string::npos);
  EXPECT_EQ(testenv::mode_of(tickets_path()), testenv::kOwnerRw);
  auto doc = nlohmann::json::parse(text);
  ASSERT_TRUE(doc.is_array());
  // Expiry is the creation time plus 180 s: 1'700'000'000 + 180.
  EXPECT_EQ(doc[0]["bis"], 1'700'000'180u);
  EXPECT_EQ(text.substr(0, 9), "[{\"bis\":1");  // compact, keys sorted
  auto list = load_tickets(f.clock);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].t, token);
  // The tab is dropped from the label, not replaced by a space.
  EXPECT_EQ(list[0].w, "AnnaB");
}

TEST(MeetTicket, LabelsAreCleaned) {
  EXPECT_EQ(clean_label(std::string(60, 'x')), std::string(48, 'x'));
  EXPECT_EQ(clean_label("\x01\x02\n\x7f"), "");
  EXPECT_EQ(clean_label("\xC2\x85" "ü"), "ü");  // U+0085 is a control character
}

TEST(MeetTicket, ExpiryAndTheLimitOfEight) {
  Fixture f;
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    tokens.push_back(create_ticket("t" + std::to_string(i), f.clock));
    f.clock.advance(1s);
  }
  auto list = load_tickets(f.clock);
  // Nine tickets were made one second apart. The ninth pushes out the oldest, so tokens[1] to
  // tokens[8] remain, in order of creation.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().t, tokens[1]);
  EXPECT_EQ(list.back().t, tokens[8]);
  // Ticket 1 was made at +1 s: at +181 s it is gone (bis == now is already invalid).
  f.clock.advance(172s);
  // The loop's 9 s plus 172 s give +181 s. Ticket 2, due at +182 s, is now the oldest one left.
  EXPECT_EQ(load_tickets(f.clock).front().t, tokens[2]);
}

TEST(MeetTicket, RemovalByTokenAndDigest) {
  Fixture f;
  std::string a = create_ticket("a", f.clock), b = create_ticket("b", f.clock);
  remove_token(a.substr(0, 23), f.clock);  // a prefix is another token
  EXPECT_EQ(load_tickets(f.clock).size(), 2u);
  remove_token(a, f.clock);
  ASSERT_EQ(load_tickets(f.clock).size(), 1u);
  remove("", f.clock);
  remove(ticket_digest(b), f.clock);
  EXPECT_TRUE(load_tickets(f.clock).empty());
}

TEST(MeetTicket, DamagedFilesLoadAsNothingAndAreReplacedAtTheNextSave) {
  Fixture f;
  // An object instead of an array, text that does not parse, and an array in which each element is
  // unusable by itself.
  for (std::string text : {"{\"t\":1}", "not json", "[1, \"x\", {\"bis\": -1, \"t\": \"abc\"}]"}) {
    f.env.write(tickets_path(), text);
    EXPECT_TRUE(load_tickets(f.clock).empty()) << text;
  }
  create_ticket("", f.clock);
  EXPECT_EQ(load_tickets(f.clock).size(), 1u);
}

TEST(MeetTicket, ReadClaims) {
  Fixture f;
  using nlohmann::json;
  std::string sealed = crypto::seal_host_password("tok");
  EXPECT_TRUE(read_claims(json{{"bis", 10}, {"t", sealed}}, 9));
  // The end is exclusive: bis 10 is valid at 9 and gone at 10.
  EXPECT_FALSE(read_claims(json{{"bis", 10}, {"t", sealed}}, 10));
  EXPECT_FALSE(read_claims(json{{"bis", 10.5}, {"t", sealed}}, 9));
  EXPECT_FALSE(read_claims(json{{"bis", 10}, {"t", ""}}, 9));
  EXPECT_FALSE(read_claims(json{{"bis", 10}, {"t", "vnmk1:00"}}, 9));
  // A label of the wrong type costs only the label, not the ticket.
  auto m = read_claims(json{{"bis", 10}, {"t", sealed}, {"w", 5}}, 9);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->t, "tok");
  EXPECT_EQ(m->w, "");
  // Both leading byte order marks are skipped, and a token without a sealed prefix is taken as it
  // stands.
  auto bom = parse_tickets("\xEF\xBB\xBF\xEF\xBB\xBF[{\"bis\":10,\"t\":\"plain\"}]", 9);
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_EQ(bom[0].t, "plain");
}

}  // namespace
