/*
 * Runs one input through each handshake parser, then through the two comparisons against a fixed
 * expected key. Results are dropped, so only a crash counts as a finding.
 */
#include <cstddef>
#include <cstdint>

#include "security/handshake_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteView in(data, size);
  if (auto h = crypto::parse_auth_hello(in); h && h->ticket) (void)h->ticket->size();
  (void)crypto::parse_auth_hello_ack(in);
  (void)crypto::parse_auth_status(in);
  (void)crypto::message_type(in);
  crypto::Key32 expected{};
  (void)crypto::auth_ok_matches(in, expected);
  (void)crypto::proof_matches(expected, crypto::auth_proof_body(in));
  return 0;
}
