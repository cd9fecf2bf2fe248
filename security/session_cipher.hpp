// Sealing of session frames under the 32-byte session key:
//   [0x10][direction byte, 0, 0, 0][counter, u64 big-endian][AES-256-GCM ciphertext][tag 16]
// The nonce is bytes 1..12. A side sends with direction byte 2 - side and accepts
// only side + 1, so a frame reflected back to its sender is refused.
//
// Relay form (seal, open_in_order): frames arrive in order; only counters above the
// highest accepted one open. No lock of its own: the owner serialises calls.
// Shared form (seal_shared, open): for the direct path, where frames may arrive out of
// order or twice; seal_shared is callable from any number of threads at once, open
// keeps a window of the 64 counters below the highest accepted one.
// Use one object in one form only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.hpp"

namespace crypto {

enum class Side : uint8_t { Viewer = 0, Host = 1 };

class SessionCipher {
 public:
  static constexpr uint8_t kFrameType = 0x10;
  static constexpr size_t kOverhead = 29;  // type, nonce, tag

  SessionCipher(const std::array<uint8_t, 32>& key, Side side);
  ~SessionCipher();
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;

  static std::unique_ptr<SessionCipher> create(const std::array<uint8_t, 32>& key, Side side) {
    return std::make_unique<SessionCipher>(key, side);
  }

  // Relay form.
  base::Bytes seal(base::ByteView plaintext);
  // As seal, into `frame` (its storage is reused).
  void seal_into(base::ByteView plaintext, base::Bytes& frame);
  // The frame comes from the network; nothing when any check fails, and the state is unchanged.
  std::optional<base::Bytes> open_in_order(base::ByteView frame);
  bool open_in_order_into(base::ByteView frame, base::Bytes& plaintext);

  // Shared form.
  base::Bytes seal_shared(base::ByteView plaintext);
  void seal_shared_into(base::ByteView plaintext, base::Bytes& frame);
  std::optional<base::Bytes> open(base::ByteView frame);
  bool open_into(base::ByteView frame, base::Bytes& plaintext);

  uint8_t send_direction() const { return send_dir_; }
  uint8_t accept_direction() const { return accept_dir_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint8_t send_dir_;
  uint8_t accept_dir_;
};

}  // namespace crypto
