#include "net/stun.hpp"

#include <algorithm>

namespace p2p {
namespace {

constexpr uint32_t kCookie = 0x2112A442;
constexpr uint16_t kXorMapped = 0x0020;
constexpr uint16_t kMapped = 0x0001;

uint16_t be16(std::span<const uint8_t> p, size_t off) { return uint16_t(p[off] << 8 | p[off + 1]); }

}  // namespace

std::string Ipv4Address::text() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

std::vector<uint8_t> stun_binding_request(const TransactionId& id) {
  std::vector<uint8_t> out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

bool stun_answer_matches(std::span<const uint8_t> d, const TransactionId& id) {
  return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && std::equal(id.begin(), id.end(), d.begin() + 8);
}

std::optional<Ipv4Address> stun_mapped_address(std::span<const uint8_t> a) {
  size_t off = 20;
  while (off + 4 <= a.size()) {
    uint16_t type = be16(a, off), len = be16(a, off + 2);
    size_t value = off + 4;
    if (value + len > a.size()) break;  // runs past the end: the walk ends
    if ((type == kXorMapped || type == kMapped) && len >= 8 && a[value + 1] == 0x01) {
      Ipv4Address addr;
      addr.port = be16(a, value + 2);
      for (int i = 0; i < 4; ++i) addr.ip[i] = a[value + 4 + i];
      if (type == kXorMapped) {
        addr.port ^= 0x2112;
        for (int i = 0; i < 4; ++i) addr.ip[i] ^= uint8_t(kCookie >> (24 - 8 * i));
      }
      return addr;
    }
    off = value + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

std::vector<uint8_t> stun_binding_response(const TransactionId& id, const Ipv4Address& seen) {
  std::vector<uint8_t> out{0x01, 0x01, 0x00, 12, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  uint16_t port = seen.port ^ 0x2112;
  out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
  for (int i = 0; i < 4; ++i) out.push_back(seen.ip[i] ^ uint8_t(kCookie >> (24 - 8 * i)));
  return out;
}

}  // namespace p2p
