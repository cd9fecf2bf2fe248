/*
 * Runs the key agreement, the password proofs and the message builders and parsers on fixed inputs
 * and compares the results with stored hex strings. Viewer and host keys come from known secrets,
 * so a change in key derivation, in the order of hashed fields or in a byte layout shows up as a
 * mismatch. Further tests change one input at a time and expect refusal. One test swaps the shared
 * random source and has to put it back before it draws again.
 */
#include "security/handshake.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "security/handshake_msg.hpp"
#include "security/random.hpp"

namespace {

using crypto::Key32;
using crypto::Salt16;

// Counts up from the given byte: seq<16>(0xa0) gives a0 to af. The cast keeps the low eight bits,
// so a run that passes 0xff goes on at 0.
template <size_t N>
std::array<uint8_t, N> seq(uint8_t first) {
  std::array<uint8_t, N> a;
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t(first + i);
  return a;
}

std::string hex(base::ByteView b) { return base::hex_encode(b); }

// Viewer secret 01 to 20 hex, host secret 21 to 40 hex, salt a0 to af. The stored hex strings in
// the tests were derived from these bytes, so a new seed here means new strings there.
struct Vectors {
  crypto::X25519KeyPair viewer = crypto::x25519_keypair_from_secret(seq<32>(1));
  crypto::X25519KeyPair host = crypto::x25519_keypair_from_secret(seq<32>(33));
  Salt16 salt = seq<16>(0xa0);
};

TEST(Handshake, KeysProofsAndCodeMatchTheirVectors) {
  Vectors v;
  EXPECT_EQ(hex(v.viewer.public_key), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_EQ(hex(v.host.public_key), "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b");
  // Each side joins its own secret with the other's public key under the same salt; the stored
  // value alone would not show that both ends agree.
  auto vk = crypto::session_key(v.viewer.secret, v.host.public_key, v.salt);
  auto hk = crypto::session_key(v.host.secret, v.viewer.public_key, v.salt);
  ASSERT_TRUE(vk && hk);
  EXPECT_EQ(hex(*vk), "3d6cd124b63edea870b44eb796a10bff408a9d79d37733b642cb501ce8fdf201");
  EXPECT_EQ(*vk, *hk);
  EXPECT_EQ(crypto::short_code(*vk), "5516");

  Key32 pk = crypto::password_key("geheim12", v.salt);
  EXPECT_EQ(hex(pk), "7960f3812343f137900528b0b3e2b73411158e6a9bf89b9faacd1f000b2bc220");
  EXPECT_EQ(hex(crypto::auth_proof(pk, v.viewer.public_key, v.host.public_key, v.salt)),
            "47d5b1538d7360d2f57a73c2985fc279eece87c9a1820f6f63a64c440793bbf4");
  EXPECT_EQ(hex(crypto::auth_proof_bound(pk, v.viewer.public_key, v.host.public_key, v.salt, *vk)),
            "9ac8ba91987a13afb73d219c9e0f8f26dc6ec772a6456e05dc6361ba1962d58c");
}

// Every refusal here differs from the accepted proof in one respect: the salt, the order of the
// two public keys, the password or the length.
TEST(Handshake, ProofsBindSaltKeyOrderAndSessionKey) {
  Vectors v;
  Key32 pk = crypto::password_key("geheim12", v.salt);
  Key32 proof = crypto::auth_proof(pk, v.viewer.public_key, v.host.public_key, v.salt);
  // The salt goes into the password key and into the proof itself, so the changed one is passed to
  // both, as on a real connection with another salt.
  Salt16 other_salt = v.salt;
  other_salt[0] ^= 1;
  EXPECT_FALSE(crypto::proof_matches(
      proof, crypto::auth_proof(crypto::password_key("geheim12", other_salt), v.viewer.public_key, v.host.public_key,
                                other_salt)));
  EXPECT_FALSE(crypto::proof_matches(proof, crypto::auth_proof(pk, v.host.public_key, v.viewer.public_key, v.salt)));
  EXPECT_FALSE(crypto::proof_matches(
      proof, crypto::auth_proof(crypto::password_key("geheim13", v.salt), v.viewer.public_key, v.host.public_key, v.salt)));
  EXPECT_TRUE(crypto::proof_matches(proof, proof));
  // The second argument is a view of any length. A correct 31-byte prefix and the full proof plus
  // one byte must both fail, so comparing only the common part would not do.
  EXPECT_FALSE(crypto::proof_matches(proof, base::ByteView(proof.data(), 31)));
  base::Bytes longer(proof.begin(), proof.end());
  longer.push_back(0);
  EXPECT_FALSE(crypto::proof_matches(proof, longer));
}

// The relay uses one key pair towards both sides, yet the two session keys differ because each
// also depends on the secret of the viewer or the host.
TEST(Handshake, RelayInTheMiddleChangesTheCodeAndFailsTheCounterProof) {
  Vectors v;
  auto mallory = crypto::x25519_keypair_from_secret(seq<32>(99));
  // The relay hands the viewer its own key in place of the host's.
  auto viewer_key = crypto::session_key(v.viewer.secret, mallory.public_key, v.salt);
  auto host_key = crypto::session_key(v.host.secret, mallory.public_key, v.salt);
  ASSERT_TRUE(viewer_key && host_key);
  // A code has only four characters, so two different keys can share one. The check is stable
  // because all three secrets are fixed; other seeds could collide by chance.
  EXPECT_NE(crypto::short_code(*viewer_key), crypto::short_code(*host_key));
  Key32 pk = crypto::password_key("pw", v.salt);
  // The viewer computes its expectation from the keys it saw, its own and the relay's. The host
  // binds the relay's key as the viewer's and adds its own, so the two differ even with the right
  // password.
  Key32 expected = crypto::auth_proof_bound(pk, v.viewer.public_key, mallory.public_key, v.salt, *viewer_key);
  Key32 host_sent = crypto::auth_proof_bound(pk, mallory.public_key, v.host.public_key, v.salt, *host_key);
  EXPECT_FALSE(crypto::auth_ok_matches(crypto::auth_ok_message(host_sent), expected));
  EXPECT_TRUE(crypto::auth_ok_matches(crypto::auth_ok_message(expected), expected));
}

// With the u-coordinates 0 and 1, X25519 yields an all-zero shared secret whatever the own secret
// is. session_key has to report that as no value instead of deriving a key anyone could compute.
TEST(Handshake, SmallOrderPeerKeyGivesNoSessionKey) {
  Vectors v;
  Key32 zero{};
  EXPECT_FALSE(crypto::session_key(v.viewer.secret, zero, v.salt));
  Key32 one{};
  one[0] = 1;
  EXPECT_FALSE(crypto::session_key(v.viewer.secret, one, v.salt));
}

TEST(Handshake, CodeKeepsLeadingZeros) {
  // Find a key whose code is below 1000 by walking the first byte.
  for (int i = 0; i < 5000; ++i) {
    // The counter is spread over two bytes, low byte first: 4999 is 0x1387 and gives 87 13. With
    // one byte the keys would repeat after 256 rounds.
    Key32 k{};
    k[0] = uint8_t(i), k[1] = uint8_t(i >> 8);
    auto code = crypto::short_code(k);
    ASSERT_EQ(code.size(), 4u);
    if (code[0] == '0') return;
  }
  FAIL() << "no code below 1000";
}

TEST(Handshake, NewKeyPairsComeFromTheRandomSource) {
  // Fills a 32-byte request with 01 to 20 hex, the viewer secret of Vectors, which is why the same
  // public key is expected below.
  crypto::set_random_source_for_tests([](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(1 + i);
  });
  auto kp = crypto::new_x25519_keypair();
  // The source is shared state that outlives this test. It is taken out before the next pair is
  // drawn, since the fixed bytes would produce the same pair again and the last check would fail.
  crypto::set_random_source_for_tests({});
  EXPECT_EQ(hex(kp.public_key), "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c");
  EXPECT_NE(crypto::new_x25519_keypair().public_key, kp.public_key);
}

// Each message starts with its type byte. In a hello the 32-byte key follows, then a flags byte,
// 01 without a ticket and 03 with one, then the ticket text with no length in front.
TEST(HandshakeMessages, LayoutsAreByteExact) {
  Vectors v;
  auto hello = crypto::auth_hello_message(v.viewer.public_key);
  EXPECT_EQ(hex(hello), "01" + hex(v.viewer.public_key) + "01");
  auto ticket_hello = crypto::auth_hello_message(v.viewer.public_key, "odt1.x.y");
  EXPECT_EQ(hex(ticket_hello), "01" + hex(v.viewer.public_key) + "03" + hex(base::as_bytes("odt1.x.y")));
  EXPECT_EQ(hex(crypto::auth_hello_ack_message(v.host.public_key, v.salt)),
            "02" + hex(v.host.public_key) + hex(v.salt));
  Key32 p = seq<32>(7);
  EXPECT_EQ(hex(crypto::auth_proof_message(p)), "03" + hex(p));
  EXPECT_EQ(hex(crypto::auth_ok_message(std::nullopt)), "04");
  EXPECT_EQ(hex(crypto::auth_ok_message(p)), "04" + hex(p));
  EXPECT_EQ(hex(crypto::auth_plain_hello_message()), "06");
  EXPECT_EQ(hex(crypto::auth_waiting_message()), "07");

  // Only status 5 carries seconds, as four big-endian bytes: 300 becomes 0000012c. Zero is raised
  // to 1 and 2^40 is capped at ffffffff, while the 99 given with status 1 is dropped.
  struct {
    uint8_t status;
    uint64_t seconds;
    const char* want;
  } statuses[] = {{1, 99, "0501"}, {2, 0, "0502"}, {4, 0, "0504"}, {5, 0, "050500000001"},
                  {5, 300, "05050000012c"}, {5, 1ull << 40, "0505ffffffff"}};
  for (auto& s : statuses) EXPECT_EQ(hex(crypto::auth_status_message(s.status, s.seconds)), s.want);
  auto st = crypto::parse_auth_status(crypto::auth_status_message(5, 300));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 5);
  EXPECT_EQ(st->lock_seconds, 300u);
}

// The type is at offset 0, the key at 1 to 32, the flags at 33 and the ticket from 34 on; the cuts
// below fall on these borders.
TEST(HandshakeMessages, HelloParsing) {
  Vectors v;
  auto full = crypto::auth_hello_message(v.viewer.public_key, "ticket");
  auto h = crypto::parse_auth_hello(full);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->viewer_public, v.viewer.public_key);
  EXPECT_EQ(h->flags, 3);
  EXPECT_EQ(h->ticket, "ticket");

  base::Bytes bare(full.begin(), full.begin() + 33);  // no flags byte: flags 0
  h = crypto::parse_auth_hello(bare);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0);
  EXPECT_FALSE(h->ticket);

  base::Bytes flags3_only(full.begin(), full.begin() + 34);  // ticket flag, but nothing follows
  h = crypto::parse_auth_hello(flags3_only);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->ticket);

  // The byte ff cannot occur in UTF-8. The hello still parses, and the ticket holds the
  // replacement character U+FFFD in its place.
  base::Bytes not_utf8 = flags3_only;
  not_utf8.push_back(0xff);
  h = crypto::parse_auth_hello(not_utf8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->ticket, "\xEF\xBF\xBD");

  // One byte less than the 33 that type and key need.
  auto short_hello = crypto::parse_auth_hello(base::ByteView(full.data(), 32));
  ASSERT_FALSE(short_hello);
  EXPECT_EQ(short_hello.error().cause, "hello zu kurz");
}

TEST(HandshakeMessages, AckAndOkParsing) {
  Vectors v;
  auto ack = crypto::auth_hello_ack_message(v.host.public_key, v.salt);
  ack.push_back(0xee);  // further bytes are ignored
  auto a = crypto::parse_auth_hello_ack(ack);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host_public, v.host.public_key);
  EXPECT_EQ(a->salt, v.salt);
  // A full ack has 1 + 32 + 16 = 49 bytes, so 48 cuts off the last salt byte.
  auto short_ack = crypto::parse_auth_hello_ack(base::ByteView(ack.data(), 48));
  ASSERT_FALSE(short_ack);
  EXPECT_EQ(short_ack.error().cause, "short hello ack");

  Key32 cp = seq<32>(3);
  auto ok = crypto::auth_ok_message(cp);
  EXPECT_TRUE(crypto::auth_ok_matches(ok, cp));
  // A bare AuthOk must not pass once a counter-proof is expected, or a relay could simply leave
  // the proof out.
  EXPECT_FALSE(crypto::auth_ok_matches(crypto::auth_ok_message(std::nullopt), cp));
  ok.push_back(0);
  EXPECT_FALSE(crypto::auth_ok_matches(ok, cp));
  ok.pop_back();
  // Index 32 is the last proof byte, as the type byte sits at 0. The extra byte was removed first
  // so that this failure comes from the content and not from the length.
  ok[32] ^= 1;
  EXPECT_FALSE(crypto::auth_ok_matches(ok, cp));
}

}  // namespace
