/*
 * Builds signed organisation tickets and checks which of them are accepted and why the others are
 * refused. Most tests change a claim in payload(), sign the result with make() and hand it to
 * check(), which uses the signer's own public key and a fixed time, so a refusal can be traced to
 * that change. The accept test goes through the process-wide ticket key and the record of seen
 * nonces instead, so it has to put the key back at its end.
 */
#include "security/org_ticket.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "security/relay_keys.hpp"
#include "tests/security/signing.hpp"

namespace {

using nlohmann::json;
using orgticket::Reject;

constexpr int64_t kNow = 1'700'000'000;

// A valid ticket that sits on one limit: it lives for exactly 60 s, the longest life that is
// accepted.
json payload() {
  return json{{"v", 1}, {"d", "123456789"}, {"iat", kNow}, {"exp", kNow + 60}, {"x", "nonce-0123456789ab"},
              {"u", 7}, {"o", 3}, {"n", "Anna"}, {"nc", 1}, {"r", "admin"}};
}

// The signature covers the prefix and the encoded payload as text, not the raw JSON, so exactly
// the characters before the second dot are signed.
std::string make(const testsign::Signer& s, const json& p) {
  std::string text = "odt1." + base::base64url_encode(base::as_bytes(p.dump()));
  return text + "." + base::base64url_encode(s.sign(text));
}

// The default device is the payload's number written with a space and a dash, so tests that use it
// also show that only the digits are compared.
std::variant<orgticket::Ticket, Reject> check(const std::string& t, const testsign::Signer& s,
                                              std::string_view device = "123 456-789", int64_t now = kNow) {
  return orgticket::check(t, s.public_key(), device, now, {});
}

// An unexpected ticket is reported as a failure here, and the fallback value only keeps std::get
// from throwing. A case that wants Format therefore still fails.
Reject rejected(const std::variant<orgticket::Ticket, Reject>& r) {
  EXPECT_TRUE(std::holds_alternative<Reject>(r));
  return std::holds_alternative<Reject>(r) ? std::get<Reject>(r) : Reject::Format;
}

TEST(OrgTicket, ValidTicketGivesItsClaims) {
  testsign::Signer s;
  auto r = check(make(s, payload()), s);
  ASSERT_TRUE(std::holds_alternative<orgticket::Ticket>(r));
  auto& t = std::get<orgticket::Ticket>(r);
  EXPECT_EQ(t.name, "Anna");
  EXPECT_EQ(t.nonce, "nonce-0123456789ab");
  EXPECT_EQ(t.user, 7);
  EXPECT_EQ(t.org, 3);
  EXPECT_EQ(t.exp, kNow + 60);
  EXPECT_TRUE(t.no_confirm);
  EXPECT_FALSE(t.corvo);
}

TEST(OrgTicket, ClaimRules) {
  testsign::Signer s;
  // An empty want means the ticket is accepted. The limits in the table are inclusive: exp - iat
  // may be 60 but not 61, exp may equal now, and iat may lie 300 s ahead but not 301. The huge exp
  // case pairs the largest with the smallest int64_t, where a plain subtraction would overflow.
  // For kind, presence alone refuses the ticket, even with a null value.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::optional<Reject> want;
    int64_t now = kNow;
  } cases[] = {
      {"life of 60 s", [](json&) {}, std::nullopt},
      {"life of 61 s", [](json& p) { p["exp"] = kNow + 61; }, Reject::Expired},
      {"exp is now", [](json& p) { p["exp"] = kNow; p["iat"] = kNow - 10; }, std::nullopt},
      {"exp passed", [](json& p) { p["exp"] = kNow - 1; p["iat"] = kNow - 10; }, Reject::Expired},
      {"clock 300 s ahead", [](json& p) { p["iat"] = kNow + 300; p["exp"] = kNow + 310; }, std::nullopt},
      {"clock 301 s ahead", [](json& p) { p["iat"] = kNow + 301; p["exp"] = kNow + 310; }, Reject::Expired},
      {"huge exp", [](json& p) { p["exp"] = INT64_MAX; p["iat"] = INT64_MIN; }, Reject::Expired},
      {"v 2", [](json& p) { p["v"] = 2; }, Reject::Format},
      {"kind present", [](json& p) { p["kind"] = nullptr; }, Reject::Format},
      {"other device", [](json& p) { p["d"] = "123456780"; }, Reject::Device},
      {"short nonce", [](json& p) { p["x"] = "0123456789abcde"; }, Reject::Format},
      {"nonce not a string", [](json& p) { p["x"] = 12345678901234567; }, Reject::Format},
  };
  for (auto& c : cases) {
    json p = payload();
    c.change(p);
    auto r = check(make(s, p), s, "123 456-789", c.now);
    if (c.want) EXPECT_EQ(rejected(r), *c.want) << c.what;
    else EXPECT_TRUE(std::holds_alternative<orgticket::Ticket>(r)) << c.what;
  }
  EXPECT_EQ(rejected(check(make(s, payload()), s, "no digits")), Reject::Device);
}

TEST(OrgTicket, FlagsNeedTheAdminRole) {
  testsign::Signer s;
  json p = payload();
  // The payload still has nc 1 and now p as well, but without the admin role neither flag is set.
  p["r"] = "user";
  p["p"] = "corvo";
  auto t = std::get<orgticket::Ticket>(check(make(s, p), s));
  EXPECT_FALSE(t.no_confirm);
  EXPECT_FALSE(t.corvo);
  p["r"] = "admin";
  // Only the value 1 switches confirmation off; 2 does not count although the role is now admin.
  p["nc"] = 2;
  p["n"] = std::string(100, 'n');
  t = std::get<orgticket::Ticket>(check(make(s, p), s));
  EXPECT_FALSE(t.no_confirm);
  EXPECT_TRUE(t.corvo);
  EXPECT_EQ(t.name.size(), 80u);
}

TEST(OrgTicket, FormAndSignature) {
  testsign::Signer s, other(9);
  std::string good = make(s, payload());
  EXPECT_EQ(rejected(check(good, other)), Reject::Signature);
  EXPECT_EQ(rejected(orgticket::check(good, base::Bytes(32, 0), "123456789", kNow, {})), Reject::Signature);
  EXPECT_EQ(rejected(check(good + "=", s)), Reject::Format);
  EXPECT_EQ(rejected(check("odt2" + good.substr(4), s)), Reject::Format);
  EXPECT_EQ(rejected(check("odt1..x", s)), Reject::Format);
  // A 64-byte signature takes 86 characters. With 84 left it decodes to 63 bytes, which is an
  // error of form, not a wrong signature.
  EXPECT_EQ(rejected(check(good.substr(0, good.size() - 2), s)), Reject::Format);
  std::string tampered = good;
  // The prefix takes five characters, so index 8 lies in the payload. The signature is checked
  // before the claims, hence Signature and not a complaint about a claim.
  tampered[8] = tampered[8] == 'A' ? 'B' : 'A';
  EXPECT_EQ(rejected(check(tampered, s)), Reject::Signature);
  // A signed payload that is not an object.
  std::string arr = "odt1." + base::base64url_encode(base::as_bytes("[1]"));
  EXPECT_EQ(rejected(check(arr + "." + base::base64url_encode(s.sign(arr)), s)), Reject::Format);

  json p = payload();
  p["pad"] = std::string(1200, 'p');
  EXPECT_EQ(rejected(check(make(s, p), s)), Reject::Format);  // over 1024 bytes
}

TEST(OrgTicket, AcceptRecordsTheNonceOnce) {
  testsign::Signer s;
  crypto::set_org_ticket_key(s.public_hex());
  base::ManualClock clock;  // wall time kNow
  std::string t = make(s, payload());
  EXPECT_TRUE(std::holds_alternative<orgticket::Ticket>(orgticket::accept(t, "123456789", clock)));
  EXPECT_EQ(rejected(orgticket::accept(t, "123456789", clock)), Reject::Reused);
  // The record outlives exp by 600 s, and then the ticket is long expired.
  clock.advance(std::chrono::seconds(661));
  // 661 s is one second past the 60 s of life plus the 600 s of the record.
  EXPECT_EQ(rejected(orgticket::accept(t, "123456789", clock)), Reject::Expired);
  EXPECT_TRUE(orgticket::seen().nonces.empty());
  // The key is shared by the whole process; later tests would otherwise check against this signer.
  crypto::set_org_ticket_key(std::nullopt);
  EXPECT_EQ(crypto::org_ticket_key_hex(), crypto::kDefaultOrgTicketKey);
}

TEST(OrgTicket, Base64url) {
  // Q is 16, so QQ gives the bits 010000 010000: the first eight are 0x41, the letter A, and four
  // are left over.
  EXPECT_EQ(orgticket::b64url("QQ"), base::Bytes{'A'});
  EXPECT_EQ(orgticket::b64url("QR"), base::Bytes{'A'});  // left-over bits dropped
  // Six bits do not fill a byte, so the result is present but empty, unlike the refusals below,
  // which give no value.
  EXPECT_EQ(orgticket::b64url("Q"), base::Bytes{});
  EXPECT_FALSE(orgticket::b64url("QQ=="));
  EXPECT_FALSE(orgticket::b64url("Q+"));
}

}  // namespace
