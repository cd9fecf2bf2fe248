/*
 * Parses the input as a STUN message, reads its attributes and encodes it again with a fixed key.
 * The new message must parse and pass its integrity check.
 */
#include "net/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  if (auto m = p2p::stun::parse(d)) {
    (void)p2p::stun::integrity_ok(d, "key");
    (void)m->xor_address();
    (void)m->error_code();
    (void)m->text(p2p::stun::kUsername);
    auto again = p2p::stun::encode(*m, "key", true);
    if (!p2p::stun::parse(again) || !p2p::stun::integrity_ok(again, "key")) __builtin_trap();
  }
  return 0;
}
