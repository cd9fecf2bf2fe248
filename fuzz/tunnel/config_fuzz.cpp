// config.json as an administrator or a damaged disk may leave it: the strict and
// the lenient reader, and a saved text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tunnel/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)config::PartialConfig::parse(text);
  (void)config::parse_port_arg(text);
  (void)config::split_pins(text);
  (void)config::pin_list_ok(text);
  auto c = config::Config::parse(text);
  if (c) {
    auto again = config::Config::parse(c->to_text());
    if (!again || again->to_text() != c->to_text()) std::abort();
  }
  return 0;
}
