/*
 * Checks how a tunnel release is read from the relay's JSON feed and verified. feed() builds a
 * correctly signed entry, a case changes it, and verify() reads and then verifies it, turning the
 * outcome into a text to compare. The last test ends with the sources of the public key: an
 * argument, a key set in the process, an environment variable and finally the built-in key.
 */
#include "security/tunnel_release.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "security/relay_keys.hpp"
#include "tests/security/signing.hpp"

namespace {

using nlohmann::json;

// The signature is made over the lower-case hash while the feed carries AB12, so it verifies only
// because reading converts the hash to lower case.
json feed(const testsign::Signer& s) {
  update::TunnelRelease r{"1.4.2", "ab12", "https://relay.example/od-tunnel.exe", 1234, ""};
  return json{{"tunnel_version", r.version}, {"tunnel_sha256", "AB12"}, {"tunnel_url", r.url}, {"tunnel_size", 1234},
              {"tunnel_sig", base::hex_encode(s.sign(update::tunnel_signed_text(r)))}};
}

std::string verify(const json& f, const testsign::Signer& s) {
  auto r = update::tunnel_release_from_feed(f);
  if (!r) return "no release";
  auto st = update::verify_tunnel_release(*r, s.public_hex());
  return st ? "ok" : st.error().cause;
}

TEST(TunnelRelease, SignedTextAndReading) {
  testsign::Signer s;
  auto r = update::tunnel_release_from_feed(feed(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sha256, "ab12");
  EXPECT_EQ(update::tunnel_signed_text(*r), "od-tunnel-update-v1\nwin-od-tunnel\n1.4.2\nab12\n1234");
  EXPECT_FALSE(update::tunnel_release_from_feed(json::array()));
  EXPECT_FALSE(update::tunnel_release_from_feed(json{{"version", "1"}}));
  EXPECT_FALSE(update::tunnel_release_from_feed_text("not json"));
  // A size that is a string, negative or fractional does not discard the release. It reads as 0,
  // and the signed text then ends in 0 as well.
  for (json size : {json("1234"), json(-5), json(1.5)}) {
    auto odd = update::tunnel_release_from_feed(json{{"tunnel_url", "x"}, {"tunnel_size", size}});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->size, 0u);
    EXPECT_TRUE(update::tunnel_signed_text(*odd).ends_with("\n0"));
  }
}

TEST(TunnelRelease, Checks) {
  testsign::Signer s, other(9);
  // A signature needs 128 hex digits for its 64 bytes; other lengths are refused before any
  // cryptography. The URL scheme is compared with its case, so HTTPS is refused. The URL itself is
  // not part of the signed text: a mirror passes as long as version, hash and size are unchanged.
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string want;
  } cases[] = {
      {"valid, upper-case hash", [](json&) {}, "ok"},
      {"only url", [](json& f) { f = json{{"tunnel_url", "https://x"}}; }, "unsigned feed refused"},
      {"short signature", [](json& f) { f["tunnel_sig"] = std::string(126, 'a'); }, "bad signature"},
      {"odd signature", [](json& f) { f["tunnel_sig"] = std::string(127, 'a'); }, "bad signature"},
      {"not hex", [](json& f) { f["tunnel_sig"] = std::string(128, 'g'); }, "bad signature"},
      {"http", [](json& f) { f["tunnel_url"] = "http://relay.example/x"; }, "update URL must be https"},
      {"HTTPS", [](json& f) { f["tunnel_url"] = "HTTPS://relay.example/x"; }, "update URL must be https"},
      {"other version", [](json& f) { f["tunnel_version"] = "1.4.3"; }, "signature invalid"},
      {"other size", [](json& f) { f["tunnel_size"] = 1235; }, "signature invalid"},
      {"other hash", [](json& f) { f["tunnel_sha256"] = "ab13"; }, "signature invalid"},
      {"url is not signed", [](json& f) { f["tunnel_url"] = "https://mirror.example/y"; }, "ok"},
  };
  for (auto& c : cases) {
    json f = feed(s);
    c.change(f);
    EXPECT_EQ(verify(f, s), c.want) << c.what;
  }
  EXPECT_EQ(verify(feed(other), s), "signature invalid");

  auto r = *update::tunnel_release_from_feed(feed(s));
  // One byte where an Ed25519 public key needs 32.
  EXPECT_EQ(update::verify_tunnel_release(r, "00").error().cause, "bad pubkey");
  EXPECT_EQ(update::verify_tunnel_release(r, std::string(64, '0')).error().cause, "bad pubkey");
  crypto::set_tunnel_release_key(s.public_hex());
  EXPECT_TRUE(update::verify_tunnel_release(r));
  // Cleared before the variable is set, so that the next success can come only from the variable.
  crypto::set_tunnel_release_key(std::nullopt);
  ::setenv("VN_TUNNEL_RELEASE_KEY", s.public_hex().c_str(), 1);
  EXPECT_TRUE(update::verify_tunnel_release(r));
  ::unsetenv("VN_TUNNEL_RELEASE_KEY");
  EXPECT_EQ(update::verify_tunnel_release(r).error().cause, "signature invalid");  // the built-in key
}

}  // namespace
