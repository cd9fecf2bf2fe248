// Byte strings and their hex and base64 texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Network byte order; the caller has checked that the bytes are there.
inline uint16_t be16(ByteView p, size_t off) { return uint16_t(p[off] << 8 | p[off + 1]); }
inline uint32_t be32(ByteView p, size_t off) { return uint32_t(be16(p, off)) << 16 | be16(p, off + 2); }
inline void put_be16(Bytes& o, uint16_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}
inline void put_be32(Bytes& o, uint32_t v) {
  put_be16(o, uint16_t(v >> 16));
  put_be16(o, uint16_t(v));
}

// Lower-case hex.
std::string hex_encode(ByteView b);
// Either case; none for an odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view s);

// Standard alphabet with padding.
std::string base64_encode(ByteView b);
// URL-safe alphabet ('-', '_'), without padding.
std::string base64url_encode(ByteView b);
// Accepts the standard alphabet with padding; none for anything else.
std::optional<Bytes> base64_decode(std::string_view s);
// Accepts the URL-safe alphabet, padding optional.
std::optional<Bytes> base64url_decode(std::string_view s);

}  // namespace base
