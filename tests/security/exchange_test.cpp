// The whole exchange between a viewer and a host, built from the handshake and
// sealing pieces the way both sides run it, over a relay that may meddle.
#include <gtest/gtest.h>

#include <functional>

#include "security/handshake_msg.hpp"
#include "security/random.hpp"
#include "security/session_cipher.hpp"

namespace {

using namespace crypto;

struct Viewer {
  explicit Viewer(std::string text) : secret_text(std::move(text)) {}
  std::string secret_text;
  X25519KeyPair keys = new_x25519_keypair();
  std::unique_ptr<SessionCipher> cipher;
  std::optional<Key32> expected_counter_proof;
  std::string code;

  base::Bytes hello() const { return auth_hello_message(keys.public_key); }
  Result<base::Bytes> on_ack(base::ByteView msg) {
    auto ack = parse_auth_hello_ack(msg);
    if (!ack) return base::fail(ack.error());
    auto sk = session_key(keys.secret, ack->host_public, ack->salt);
    if (!sk) return base::fail("bad host key");
    cipher = SessionCipher::create(*sk, Side::Viewer);
    code = short_code(*sk);
    Key32 pk = password_key(secret_text, ack->salt);
    expected_counter_proof = auth_proof_bound(pk, keys.public_key, ack->host_public, ack->salt, *sk);
    return auth_proof_message(auth_proof(pk, keys.public_key, ack->host_public, ack->salt));
  }
  bool on_ok(base::ByteView msg) const { return cipher && auth_ok_matches(msg, *expected_counter_proof); }
};

struct Host {
  explicit Host(std::vector<std::string> texts) : candidates(std::move(texts)) {}
  std::vector<std::string> candidates;
  X25519KeyPair keys;
  Salt16 salt{};
  AuthHello hello;
  std::unique_ptr<SessionCipher> cipher;
  std::string code;

  Result<base::Bytes> on_hello(base::ByteView msg) {
    auto h = parse_auth_hello(msg);
    if (!h) return base::fail(h.error());
    hello = *h;
    keys = new_x25519_keypair();
    random_fill(salt);
    return auth_hello_ack_message(keys.public_key, salt);
  }
  // AuthOk with the counter-proof, or AuthStatus 1.
  base::Bytes on_proof(base::ByteView msg) {
    for (const auto& text : candidates) {
      Key32 pk = password_key(text, salt);
      if (!proof_matches(auth_proof(pk, hello.viewer_public, keys.public_key, salt), auth_proof_body(msg))) continue;
      auto sk = session_key(keys.secret, hello.viewer_public, salt);
      if (!sk) break;
      cipher = SessionCipher::create(*sk, Side::Host);
      code = short_code(*sk);
      std::optional<Key32> cp;
      if (hello.flags & kHelloWantsCounterProof) cp = auth_proof_bound(pk, hello.viewer_public, keys.public_key, salt, *sk);
      return auth_ok_message(cp);
    }
    return auth_status_message(uint8_t(AuthStatusCode::WrongPw), 0);
  }
};

using Meddle = std::function<void(base::Bytes&)>;
const Meddle kNone = [](base::Bytes&) {};

struct Outcome {
  bool viewer_accepts = false;
  base::Bytes host_answer;
};

Outcome run(Viewer& v, Host& h, Meddle on_hello = kNone, Meddle on_ack = kNone) {
  auto hello = v.hello();
  on_hello(hello);
  auto ack = h.on_hello(hello);
  EXPECT_TRUE(ack);
  on_ack(*ack);
  auto proof = v.on_ack(*ack);
  EXPECT_TRUE(proof);
  Outcome o;
  o.host_answer = h.on_proof(*proof);
  o.viewer_accepts = v.on_ok(o.host_answer);
  return o;
}

TEST(Exchange, RightPasswordConnectsAndFramesFlowBothWays) {
  Viewer v{"geheim12"};
  Host h{{"other", "geheim12"}};
  auto o = run(v, h);
  ASSERT_TRUE(o.viewer_accepts);
  EXPECT_EQ(v.code, h.code);
  auto up = v.cipher->seal(base::as_bytes("input"));
  EXPECT_EQ(h.cipher->open_in_order(up), base::Bytes(base::as_bytes("input").begin(), base::as_bytes("input").end()));
  auto down = h.cipher->seal(base::as_bytes("picture"));
  EXPECT_TRUE(v.cipher->open_in_order(down));
  // The relay sends the viewer's frame back to it, or the same frame again to the host.
  EXPECT_FALSE(v.cipher->open_in_order(up));
  EXPECT_FALSE(h.cipher->open_in_order(up));
}

TEST(Exchange, WrongPasswordIsRefused) {
  Viewer v{"falsch"};
  Host h{{"geheim12"}};
  auto o = run(v, h);
  EXPECT_FALSE(o.viewer_accepts);
  EXPECT_EQ(base::hex_encode(o.host_answer), "0501");
}

TEST(Exchange, ARelaySwappingKeysIsCaught) {
  auto mallory = new_x25519_keypair();
  // Swapping the viewer's key: the host's check of the proof fails.
  {
    Viewer v{"pw"};
    Host h{{"pw"}};
    auto o = run(v, h, [&](base::Bytes& m) { std::copy(mallory.public_key.begin(), mallory.public_key.end(), m.begin() + 1); });
    EXPECT_EQ(base::hex_encode(o.host_answer), "0501");
  }
  // Swapping the host's key: the viewer's proof no longer matches on the host.
  {
    Viewer v{"pw"};
    Host h{{"pw"}};
    auto o = run(v, h, kNone, [&](base::Bytes& m) { std::copy(mallory.public_key.begin(), mallory.public_key.end(), m.begin() + 1); });
    EXPECT_FALSE(o.viewer_accepts);
  }
  // Dropping the counter-proof request: the host answers with a bare AuthOk, which the viewer refuses.
  {
    Viewer v{"pw"};
    Host h{{"pw"}};
    auto o = run(v, h, [](base::Bytes& m) { m[33] = 0; });
    EXPECT_EQ(o.host_answer.size(), 1u);
    EXPECT_FALSE(o.viewer_accepts);
  }
}

}  // namespace
