/*
 * Collects 6-bit values in an accumulator and emits a byte whenever eight bits are ready.
 */
#include "security/b64url.hpp"

namespace crypto {

std::optional<base::Bytes> b64url_bits(std::string_view text) {
  base::Bytes out;
  out.reserve(text.size() * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // At most 6 bits wait from earlier characters, so 24 bits are ample.
    acc = ((acc << 6) | uint32_t(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

}  // namespace crypto
