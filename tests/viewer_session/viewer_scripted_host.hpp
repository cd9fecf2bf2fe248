// A host written out step by step for the viewer tests: registers on the relay,
// runs the host half of the handshake and speaks sealed session messages.
#pragma once

#include <gtest/gtest.h>

#include "media/codec/encoder.hpp"
#include "net/codec.hpp"
#include "net/relay_msg.hpp"
#include "security/handshake.hpp"
#include "security/handshake_msg.hpp"
#include "security/random.hpp"
#include "security/session_cipher.hpp"
#include "tests/relay/ws_client.hpp"

namespace testing_viewer {

using testing_relay::Client;
using namespace std::chrono_literals;

// The client sends and receives binary frames as std::string. Building it from a range keeps zero
// bytes, which a C string would cut at.
inline std::string text_of(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// Plays the host on the calling thread, each method blocking until its message comes or time runs
// out. The order is fixed: accept_hello() fills the salt and session key, proof_matches() the
// password key, and admit() uses them all and creates the cipher. Tests that break the protocol
// call these steps one by one; the rest use full_handshake().
struct ScriptedHost {
  Client control;
  std::string id;
  crypto::X25519KeyPair keys = crypto::new_x25519_keypair();
  crypto::Salt16 salt{};
  crypto::Key32 viewer_public{}, session_key{}, password_key{};
  std::string code;
  // Null until admit(). send() and next_msg() use it unchecked, so they may be called only after
  // that.
  std::unique_ptr<crypto::SessionCipher> cipher;

  ScriptedHost(const std::string& url, const std::string& secret) : control(Client::open(url)) {
    EXPECT_TRUE(control.text(net::host_register_text(secret, "Scripted PC", false)));
    auto r = control.expect<net::Registered>();
    // Stays empty when the relay did not register the host; a test can check it before dialling.
    if (r) id = r->id;
  }

  // Waits for the viewer and its hello; answers with our key and salt.
  bool accept_hello() {
    if (!control.expect<net::Incoming>(5000ms)) return false;
    auto hello = control.expect_binary(5000ms);
    if (!hello) return false;
    auto h = crypto::parse_auth_hello(base::as_bytes(*hello));
    if (!h) return false;
    viewer_public = h->viewer_public;
    // The salt goes into the session key, the password key and both proofs, so it has to be drawn
    // before the ack carries it to the viewer.
    crypto::random_fill(salt);
    send_ack(keys.public_key, salt);
    auto k = crypto::session_key(keys.secret, viewer_public, salt);
    if (!k) return false;
    session_key = *k;
    code = crypto::short_code(session_key);
    return true;
  }

  // Takes key and salt as arguments, so that a test can send an ack that differs from the host's
  // own state.
  void send_ack(const crypto::Key32& pub, const crypto::Salt16& s) {
    EXPECT_TRUE(control.binary(text_of(crypto::auth_hello_ack_message(pub, s))));
  }

  // Reads the proof; true when it proves `password`.
  bool proof_matches(const std::string& password) {
    auto proof = control.expect_binary(5000ms);
    // The first byte names the message type. Both sides are cast to uint8_t because a plain char
    // may be signed.
    if (!proof || proof->empty() || uint8_t((*proof)[0]) != uint8_t(crypto::AuthType::Proof)) return false;
    password_key = crypto::password_key(password, salt);
    auto want = crypto::auth_proof(password_key, viewer_public, keys.public_key, salt);
    return crypto::proof_matches(want, crypto::auth_proof_body(base::as_bytes(*proof)));
  }

  // Unlike the viewer's proof, this one also covers the session key, which ties the answer to this
  // one key exchange.
  crypto::Key32 counter_proof() const {
    return crypto::auth_proof_bound(password_key, viewer_public, keys.public_key, salt, session_key);
  }

  void admit() {
    EXPECT_TRUE(control.binary(text_of(crypto::auth_ok_message(counter_proof()))));
    // The ok itself goes out unsealed; sealed traffic starts with the message after it.
    cipher = crypto::SessionCipher::create(session_key, crypto::Side::Host);
  }

  bool full_handshake(const std::string& password) {
    // The short circuit matters: without a hello there is no salt to check a proof against.
    if (!accept_hello() || !proof_matches(password)) return false;
    admit();
    return true;
  }

  bool send(const proto::Msg& m) { return control.binary(text_of(cipher->seal(proto::encode(m)))); }

  // The next sealed message from the viewer that is not a Ping.
  std::optional<proto::Msg> next_msg(std::chrono::milliseconds timeout = 5000ms) {
    // One deadline for the whole call, so skipped frames and Pings cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = control.next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (f->kind != net::FrameKind::Binary) continue;
      auto plain = cipher->open_in_order(base::as_bytes(f->data));
      if (!plain) {
        // A frame that does not open means the two sides disagree about key or order. That fails
        // the test by itself, where a plain timeout just returns nothing.
        ADD_FAILURE() << "a frame from the viewer did not open";
        return std::nullopt;
      }
      auto m = proto::decode(*plain);
      if (!m) return std::nullopt;
      if (std::holds_alternative<proto::Ping>(*m)) continue;
      return m;
    }
    return std::nullopt;
  }
};

inline proto::Bytes test_jpeg(uint32_t w, uint32_t h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // Multiples of 7 modulo 256 give a picture with some texture instead of one flat colour; byte
  // 37, for example, is 259 - 256 = 3.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 7);
  return encoder::encode_jpeg(rgb, w, h, 85).value_or(proto::Bytes{});
}

}  // namespace testing_viewer
