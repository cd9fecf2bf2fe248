// Arbitrary feed bodies: nothing may crash, a feed the reader takes has a version
// that is comparable and a signed message that the check can be asked about.
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "update/release_feed.hpp"

using fuzzing::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = update::parse_release(body);
  if (!r) return 0;
  check(!update::release_signed_message(*r).empty(), "a read release has a signed message");
  // A random key text and the all-zero key both refuse an unsigned body.
  check(!update::verify_release(*r, std::string(64, '0')), "no signature passes the zero key");
  (void)update::is_newer(r->version, "0.0.1");
  check(!update::is_newer(r->version, r->version), "a version is not newer than itself");
  return 0;
}
