/*
 * Passes the input as ticket text to the decoder, the opener and both checks, with a fixed key,
 * device number and time so that a finding repeats.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "security/org_ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const base::Bytes key(32, 0x42);
  (void)orgticket::b64url(text);
  (void)orgticket::open_inner(text, key);
  (void)orgticket::check(text, key, "123 456 789", 1'700'000'000, {});
  (void)orgticket::accept(text, "123456789");
  return 0;
}
