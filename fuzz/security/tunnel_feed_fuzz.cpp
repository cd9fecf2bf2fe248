/*
 * Parses the input as a tunnel release feed and, only if that succeeds, runs the signature check
 * and builds the signed text.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "security/tunnel_release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = update::tunnel_release_from_feed_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    (void)update::verify_tunnel_release(*r);
    (void)update::tunnel_signed_text(*r);
  }
  return 0;
}
