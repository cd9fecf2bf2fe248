// The viewer's half of a session through od-relay, scripted by a test: relay
// connection, handshake with the host's password, sealed session messages.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "net/codec.hpp"
#include "security/handshake_msg.hpp"
#include "security/session_cipher.hpp"
#include "tests/relay/ws_client.hpp"

namespace testing_relay {

inline base::ByteView view(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string str(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// The viewer's half: relay connection, handshake, sealed session messages.
struct ViewerSide {
  Client c;
  crypto::X25519KeyPair pair = crypto::new_x25519_keypair();
  crypto::AuthHelloAck ack;
  std::optional<crypto::Key32> key;
  std::unique_ptr<crypto::SessionCipher> cipher;

  ViewerSide(const std::string& url, const std::string& id) : c(Client::open(url)) {
    EXPECT_TRUE(c.text(net::connect_text(id, "")));
  }
  bool paired() { return c.expect<net::Paired>(5000ms).has_value(); }
  void hello() {
    ASSERT_TRUE(c.binary(str(crypto::auth_hello_message(pair.public_key)).substr(0, 34)));
    auto a = c.expect_binary(5000ms);
    ASSERT_TRUE(a);
    auto parsed = crypto::parse_auth_hello_ack(view(*a));
    ASSERT_TRUE(parsed);
    ack = *parsed;
    key = crypto::session_key(pair.secret, ack.host_public, ack.salt);
  }
  void prove(const std::string& password) {
    auto pk = crypto::password_key(password, ack.salt);
    ASSERT_TRUE(c.binary(str(crypto::auth_proof_message(crypto::auth_proof(pk, pair.public_key, ack.host_public, ack.salt)))));
  }
  std::optional<crypto::AuthStatus> status() {
    auto m = c.expect_binary(5000ms);
    if (!m) return std::nullopt;
    return crypto::parse_auth_status(view(*m));
  }
  void send(const proto::Msg& m) { ASSERT_TRUE(c.binary(str(cipher->seal(proto::encode(m))))); }
  std::optional<proto::Msg> receive(std::chrono::milliseconds limit = 5000ms) {
    auto f = c.expect_binary(limit);
    if (!f) return std::nullopt;
    auto plain = cipher->open_in_order(view(*f));
    EXPECT_TRUE(plain) << "a frame that does not open";
    if (!plain) return std::nullopt;
    return proto::decode(*plain);
  }
  // The next session message within `limit`, none when nothing came (not a failure).
  std::optional<proto::Msg> poll(std::chrono::milliseconds limit) {
    auto f = c.next(limit);
    if (!f || f->kind != net::FrameKind::Binary) return std::nullopt;
    auto plain = cipher->open_in_order(view(f->data));
    EXPECT_TRUE(plain) << "a frame that does not open";
    if (!plain) return std::nullopt;
    return proto::decode(*plain);
  }
  // The next message of the given kind, skipping counter tiles and the like.
  template <class T>
  std::optional<T> receive_kind() {
    for (int i = 0; i < 20; ++i) {
      auto m = receive();
      if (!m) return std::nullopt;
      if (auto* t = std::get_if<T>(&*m)) return *t;
    }
    return std::nullopt;
  }
};

}  // namespace testing_relay
