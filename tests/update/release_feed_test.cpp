/*
 * Checks how the text of an update feed becomes a ReleaseInfo, and which feeds are refused.
 * signed_feed builds a JSON entry and signs its release message with the key pair from maker; the
 * Feed fixture installs the public half of that pair as the process-wide release key, so
 * parse_release accepts the entry until a test edits it. The remaining tests need no feed: they
 * pin the signed message byte for byte, the errors for unusable keys, the version order and the
 * choice of feed address.
 */
#include "update/release_feed.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "security/relay_keys.hpp"
#include "tests/security/signing.hpp"

namespace {

using nlohmann::json;
using update::ReleaseInfo;

// Built on first use and then kept, so SetUp and signed_feed work with the same key pair.
const testsign::Signer& maker() {
  static testsign::Signer s(21);
  return s;
}

const std::string kHash(64, 'a');

// A feed signed by the test's maker key; `edit` changes it after signing.
json signed_feed(const std::string& version = "0.43.0", const std::string& sha = kHash, uint64_t size = 1234) {
  // The last two fields, signature and notes, stay empty because neither enters the signed
  // message.
  ReleaseInfo r{version, "https://x/p", sha, size, "", ""};
  json f = {{"version", version}, {"url", "https://x/p"}, {"sha256", sha}, {"size", size}, {"notes", "n"}};
  // The signature covers the release message, not the JSON text, so key order and spacing in the
  // dumped feed do not matter.
  f["sig"] = base::hex_encode(maker().sign(update::release_signed_message(r)));
  return f;
}

class Feed : public ::testing::Test {
 protected:
  void SetUp() override { crypto::set_tunnel_release_key(maker().public_hex()); }
  // The key is global state: without this reset, later tests outside the fixture would check
  // against the maker key instead of the built-in one.
  void TearDown() override { crypto::set_tunnel_release_key(std::nullopt); }
};

TEST(ReleaseMessage, IsTheFiveLinesByteExact) {
  // The hash goes in as upper-case B and must come out in lower case, and neither the URL nor the
  // notes may show up in the message.
  ReleaseInfo r{"1.2.3", "https://u", std::string(64, 'B'), 1234, "", "notes"};
  EXPECT_EQ(update::release_signed_message(r), "vantora-update-v1\nwin\n1.2.3\n" + std::string(64, 'b') + "\n1234");
  // A size of zero is still written as a digit; dropping it would change the signed bytes.
  r.size = 0;
  EXPECT_TRUE(update::release_signed_message(r).ends_with("\n0"));
}

TEST_F(Feed, SignedFeedIsReadWithItsFields) {
  json f = signed_feed();
  f["tunnel_version"] = "9";  // other keys are not ours
  auto r = update::parse_release(f.dump());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->version, "0.43.0");
  EXPECT_EQ(r->url, "https://x/p");
  EXPECT_EQ(r->size, 1234u);
  EXPECT_EQ(r->notes, "n");
  EXPECT_TRUE(update::is_newer(r->version));
}

TEST_F(Feed, BodiesThatOfferNothingNeedNoSignature) {
  // Without a usable url string the feed counts as offering nothing, even when it names version
  // 9.9.9. The result then carries the running version, 0.42.60, so is_newer says no.
  for (std::string body : {R"({"version":"9.9.9"})", "[1,2]", "17", R"({"url":5,"version":"9"})"}) {
    auto r = update::parse_release(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->version, "0.42.60") << body;
    EXPECT_FALSE(update::is_newer(r->version)) << body;
  }
}

TEST_F(Feed, RefusalsCarryTheirTexts) {
  // The edit runs after signing, so changing a signed field leaves the old signature in place.
  auto with = [](auto edit) {
    json f = signed_feed();
    edit(f);
    return f.dump();
  };
  // The first case lacks a signature too, yet reports incomplete info: completeness is checked
  // before the signature. Cutting one character leaves 127 hex digits, while 128 times 'g' has the
  // right length but is not hex. The size cases show that 1234.5 is not cut down to 1234, which
  // would still match the signature.
  struct Case {
    std::string body, error;
  } cases[] = {
      {with([](json& f) { f["sha256"] = std::string(63, 'a'); f.erase("sig"); }), "unvollstaendige Release-Info"},
      {with([](json& f) { f.erase("version"); }), "unvollstaendige Release-Info"},
      {with([](json& f) { f.erase("sig"); }), "update feed is not signed - update refused"},
      {with([](json& f) { f["sig"] = f["sig"].get<std::string>().substr(1); }), "update signature is malformed"},
      {with([](json& f) { f["sig"] = std::string(128, 'g'); }), "update signature is malformed"},
      {with([](json& f) { f["version"] = "0.43.1"; }), "update signature is invalid"},
      {with([](json& f) { f["sha256"] = std::string(64, 'c'); }), "update signature is invalid"},
      {with([](json& f) { f["size"] = 1235; }), "update signature is invalid"},
      {with([](json& f) { f["size"] = "1234"; }), "update signature is invalid"},  // reads as 0
      {with([](json& f) { f["size"] = -1; }), "update signature is invalid"},
      {with([](json& f) { f["size"] = 1234.5; }), "update signature is invalid"},
  };
  for (const auto& c : cases) {
    auto r = update::parse_release(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.error) << c.body;
  }
}

TEST_F(Feed, UnsignedPartsMayChangeAndCaseIsFolded) {
  json f = signed_feed();
  f["url"] = "https://elsewhere/q";
  f["notes"] = "other";
  EXPECT_TRUE(update::parse_release(f.dump()));

  json upper = signed_feed("0.43.0", std::string(64, 'd'));
  // The signature was made over the lower-case hash. Parsing must fold the hash before it rebuilds
  // the message and hand it on folded; the hex of the signature may be in either case.
  upper["sha256"] = std::string(64, 'D');
  std::string sig = upper["sig"];
  for (char& c : sig) c = char(std::toupper(c));
  upper["sig"] = sig;
  auto r = update::parse_release(upper.dump());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->sha256, std::string(64, 'd'));

  json zero = signed_feed("0.43.0", kHash, 0);
  zero["size"] = "1234";  // a string reads as 0, which is what was signed
  EXPECT_TRUE(update::parse_release(zero.dump()));
}

TEST_F(Feed, BrokenBodiesFailWithoutCrashing) {
  // The long bracket runs test nesting depth: a parser that recurses once per level could run out
  // of stack on them.
  for (const std::string& body : std::vector<std::string>{"", "{", "{\"version\":", "\xff\xfe", std::string(100000, '['),
                                                          std::string(50000, '{')}) {
    auto r = update::parse_release(body);
    EXPECT_FALSE(r) << body.substr(0, 20);
    if (!r) {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
}

TEST(ReleaseKey, KeyTextsThatCannotBeAKey) {
  // The signature has the right form, 128 hex digits, so the errors below come from the key text.
  ReleaseInfo r{"1", "https://u", kHash, 0, std::string(128, 'a'), ""};
  EXPECT_EQ(update::verify_release(r, "abc").error().text(), "update public key is malformed");
  // 62 digits decode cleanly but give 31 bytes, one short of a key; the next case has the right
  // length but no hex digits.
  EXPECT_EQ(update::verify_release(r, std::string(62, 'a')).error().text(), "update public key is malformed");
  EXPECT_EQ(update::verify_release(r, std::string(64, 'x')).error().text(), "update public key is malformed");
  // The neutral point: 32 well-formed bytes, but of small order.
  EXPECT_EQ(update::verify_release(r, "01" + std::string(62, '0')).error().text(), "update public key is invalid");
  // The built-in default is a real key: a bad signature is reported as such.
  EXPECT_EQ(update::verify_release(r).error().text(), "update signature is invalid");
}

TEST(Versions, NewerThanTheBuild) {
  // Pieces compare as numbers and a leading v is ignored. 0.43 beats 0.42.60 at the second piece,
  // and a numeric suffix such as -2 counts as a further piece.
  for (const char* v : {"0.42.61", "0.43", "1", "0.42.60-2", "0.42.60.1", "v0.43.0"}) EXPECT_TRUE(update::is_newer(v)) << v;
  for (const char* v : {"0.42.60", "0.42.60.0", "v0.42.60", "0.42.60-beta", "0.42.59", "0.9", "", "abc",
                        "0.42.99999999999999999999999"})
    EXPECT_FALSE(update::is_newer(v)) << v;
  // Without the oversized piece this reads as 0.42.1, which is newer than 0.42.0.
  EXPECT_TRUE(update::is_newer("0.42.99999999999999999999999.1", "0.42.0"));  // oversized piece dropped
}

TEST(FeedAddress, UpdateBaseAndNotTheRelayOverride) {
  // Set to a different host on purpose: the feed address must not follow the relay setting.
  setenv("VN_RELAY", "wss://other.example/vn/ws", 1);
  unsetenv("VN_UPDATE_BASE");
  EXPECT_EQ(update::feed_url(), "https://relay.brenvik.net/vn/ru/darerad");
  // The base ends in a slash here, and the result must still have a single one at the joint.
  setenv("VN_UPDATE_BASE", "https://127.0.0.1:9/vn/", 1);
  EXPECT_EQ(update::feed_url(), "https://127.0.0.1:9/vn/ru/darerad");
  unsetenv("VN_UPDATE_BASE");
  unsetenv("VN_RELAY");
}

}  // namespace
