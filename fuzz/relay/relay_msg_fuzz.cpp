// Relay JSON text messages as they arrive from the network: parsing never
// crashes, and whatever parses builds to a text that parses to the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/relay_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = net::parse_relay_msg(text);
  if (!m) return 0;
  std::string wire = net::build_relay_msg(*m);
  auto again = net::parse_relay_msg(wire);
  if (!again || net::relay_kind(*again) != net::relay_kind(*m)) std::abort();
  return 0;
}
