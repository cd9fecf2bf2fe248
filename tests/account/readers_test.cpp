// The strict readers of the set-up and organisation answers, and the body of a
// new set-up code.
#include <gtest/gtest.h>

#include "account/org_api.hpp"
#include "account/setup_claim.hpp"
#include "app/i18n.hpp"
#include "base/json.hpp"

namespace {

using nlohmann::json;

// Each text is wrong in a single way, and the reader has to refuse the answer as a whole instead
// of dropping the bad member and keeping the rest.
TEST(OrgReaders, MalformedAnswersAreRefused) {
  // Shared faults first, then each reader's own.
  const std::vector<std::string> common = {"", "  ", "[]", "{} x", "{", R"("text")"};
  // Includes a repeated member, a wrong container and numbers that do not fit: 4294967296 is 2^32,
  // one more than a 32-bit count can hold.
  const std::vector<std::string> inbox = {
      R"({"pending":[{"code":"A","code":"B"}]})", R"({"pending":[{"uses":-1}]})",
      R"({"pending":[{"max_uses":4294967296}]})", R"({"pending":[{"at":1.5}]})",
      R"({"pending":{}})",                        R"({"claimed":[{"id":7}]})",
      R"({"claimed":["x"]})",                     R"({"error":false})"};
  const std::vector<std::string> claim = {
      R"({"password":"a","password":"b"})", R"({"owner_org":-1})",    R"({"owner_org":"7"})",
      R"({"enrolled":1})",                  R"({"indicator":"ja"})",  R"({"tunnel":"x"})",
      R"({"tunnel":{"orgs":[1.5]}})",        R"({"tunnel":{"enrol_token":5}})", R"({"consent":null})"};
  // 18446744073709551616 is 2^64, one above the largest unsigned 64-bit number, so it must be
  // refused and not wrapped round to 0.
  const std::vector<std::string> status = {R"({"owned":true,"owned":false})", R"({"owner_org":18446744073709551616})",
                                           R"({"enrolled_at":-5})", R"({"vnid":123})", R"({"owned":"true"})"};
  for (const auto& t : common) {
    EXPECT_FALSE(org::parse_setup_inbox(t)) << t;
    EXPECT_FALSE(account::parse_setup_claim_reply(t)) << t;
    EXPECT_FALSE(account::parse_org_status(t)) << t;
  }
  for (const auto& t : inbox) EXPECT_FALSE(org::parse_setup_inbox(t)) << t;
  for (const auto& t : claim) EXPECT_FALSE(account::parse_setup_claim_reply(t)) << t;
  for (const auto& t : status) EXPECT_FALSE(account::parse_org_status(t)) << t;
}

TEST(OrgReaders, GoodAnswersTakeDefaultsForMissingMembers) {
  // The unknown member "extra" is there to be skipped: a newer relay may add members without
  // breaking this reader.
  auto inbox = org::parse_setup_inbox(
      R"({"pending":[{"code":"AB12CD","uses":2,"extra":[1]}],"claimed":[{"id":"123456789","at":5}]})");
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_EQ(inbox->pending[0].max_uses, 0u) << "missing means any number of uses";
  EXPECT_EQ(inbox->pending[0].uses, 2u);
  EXPECT_EQ(inbox->claimed[0].at, 5u);

  // For tunnel and indicator null counts as missing, so both stay empty. That is not so for each
  // member: the claim list above has consent as null among the refused answers.
  auto claim = account::parse_setup_claim_reply(R"({"tunnel":null,"indicator":null,"owner_org":7})");
  ASSERT_TRUE(claim) << claim.error().text();
  EXPECT_FALSE(claim->tunnel);
  EXPECT_FALSE(claim->indicator);
  EXPECT_EQ(claim->owner_org, 7u);
  auto tunnel = account::parse_setup_claim_reply(R"({"tunnel":{"enrol_token":"t","orgs":[7,8]},"indicator":false})");
  ASSERT_TRUE(tunnel && tunnel->tunnel);
  EXPECT_EQ(tunnel->tunnel->orgs, (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(tunnel->indicator, false);

  auto owned = account::parse_org_status(R"({"owned":true})");
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->owner_org, 0u) << "owned without a number shows organisation 0";
}

// The password is trimmed first and then counted in characters, so "äöü" with its six bytes is
// still too short while "äöüß" passes. The count is lowered to 25 if it is higher, so 26 becomes
// 25, and 0 stays 0 for any number of uses.
TEST(SetupCreateBody, PasswordCountedInCharactersAndCountClamped) {
  struct Case {
    std::string password;
    uint32_t count;
    bool ok;
    uint32_t sent;
  } cases[] = {
      {"abc", 3, false, 0},
      {"  abc  ", 3, false, 0},
      {"äöü", 1, false, 0},  // six bytes, three characters
      {"äöüß", 0, true, 0},
      {" abcd ", 26, true, 25},
      {"abcd", 25, true, 25},
  };
  for (const auto& c : cases) {
    auto body = org::setup_create_body(c.password, " Kasse ", c.count, true, true);
    ASSERT_EQ(std::holds_alternative<json>(body), c.ok) << c.password;
    // A refusal is a string in the interface language, ready to show. The sent column means
    // nothing in these rows, as no body was made.
    if (!c.ok) {
      EXPECT_EQ(std::get<std::string>(body), "Passwort zu kurz (min. 4 Zeichen)");
      continue;
    }
    const json& j = std::get<json>(body);
    EXPECT_EQ(j["max_uses"], c.sent);
    EXPECT_EQ(j["name_hint"], "Kasse");
    EXPECT_EQ(j["consent"], "unattended");
    EXPECT_EQ(j["brand"], "brenvik");
    EXPECT_EQ(j["no_confirm"], true);
  }
  i18n::set_language(i18n::kEnglish);
  EXPECT_EQ(std::get<std::string>(org::setup_create_body("x", "", 0, false, false)), "Password too short (min. 4 characters)");
  // The language is shared by the whole process, so it is put back for the tests that compare
  // German texts.
  i18n::set_language(i18n::kGerman);
}

}  // namespace
