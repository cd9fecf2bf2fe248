/*
 * Builds and reads STUN datagrams on two levels: small functions for the plain Binding exchange,
 * and a general codec that turns whole datagrams into Message values and back. Attributes are
 * walked from byte 20: type, length, value, then padding to a multiple of four. A received
 * datagram goes through parse() first, which verifies the frame and FINGERPRINT but only notes
 * MESSAGE-INTEGRITY; integrity_ok() then needs the same raw bytes and the key. encode() adds the
 * two check attributes last, because each covers what stands before it.
 */
#include "net/stun.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/hmac.h>

#include "base/bytes.hpp"

namespace p2p {
namespace {

constexpr uint32_t kCookie = 0x2112A442;
constexpr uint16_t kXorMapped = 0x0020;
constexpr uint16_t kMapped = 0x0001;

// Does no bounds check: callers must have made sure that off + 2 is within the span.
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

// The size test comes first, so the 12 id bytes compared from offset 8 (after type, length and
// cookie) are present.
bool stun_answer_matches(std::span<const uint8_t> d, const TransactionId& id) {
  return d.size() >= 20 && d[0] == 0x01 && d[1] == 0x01 && std::equal(id.begin(), id.end(), d.begin() + 8);
}

std::optional<Ipv4Address> stun_mapped_address(std::span<const uint8_t> a) {
  size_t off = 20;
  while (off + 4 <= a.size()) {
    uint16_t type = be16(a, off), len = be16(a, off + 2);
    size_t value = off + 4;
    if (value + len > a.size()) break;  // runs past the end: the walk ends
    // Eight bytes hold a reserved byte, the family (0x01 is IPv4), the port and the address, so
    // the reads up to value + 7 stay inside the value. An IPv6 address is skipped and the walk
    // goes on.
    if ((type == kXorMapped || type == kMapped) && len >= 8 && a[value + 1] == 0x01) {
      Ipv4Address addr;
      addr.port = be16(a, value + 2);
      for (int i = 0; i < 4; ++i) addr.ip[i] = a[value + 4 + i];
      if (type == kXorMapped) {
        // The port is XORed with the upper half of the cookie: 5000 is 0x1388 and travels as
        // 0x329A; the same XOR brings it back.
        addr.port ^= 0x2112;
        // Address bytes use the cookie's bytes from the highest down (21 12 A4 42), so a first
        // byte of 192 (0xC0) arrives as 0xE1.
        for (int i = 0; i < 4; ++i) addr.ip[i] ^= uint8_t(kCookie >> (24 - 8 * i));
      }
      return addr;
    }
    // Values are padded to four bytes but the length is not: a length of 5 moves on by 8. If the
    // padding would pass the end, the loop condition stops the walk.
    off = value + ((len + 3u) & ~3u);
  }
  return std::nullopt;
}

std::vector<uint8_t> stun_binding_response(const TransactionId& id, const Ipv4Address& seen) {
  // The length 12 is one attribute: 4 bytes of header and 8 of value. With the 20-byte header the
  // datagram has 32 bytes.
  std::vector<uint8_t> out{0x01, 0x01, 0x00, 12, 0x21, 0x12, 0xA4, 0x42};
  out.insert(out.end(), id.begin(), id.end());
  uint16_t port = seen.port ^ 0x2112;
  out.insert(out.end(), {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(port >> 8), uint8_t(port)});
  for (int i = 0; i < 4; ++i) out.push_back(seen.ip[i] ^ uint8_t(kCookie >> (24 - 8 * i)));
  return out;
}

namespace stun {
namespace {

constexpr uint32_t kFingerprintXor = 0x5354554e;

constexpr auto put16 = base::put_be16;
constexpr auto put32 = base::put_be32;
using base::be32;
// Patches the header in place, so the first four bytes must already exist. The length never counts
// the 20-byte header itself.
void set_length(std::vector<uint8_t>& o, size_t len) {
  o[2] = uint8_t(len >> 8);
  o[3] = uint8_t(len);
}

std::array<uint8_t, 20> hmac_sha1(std::string_view key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Offset of the MESSAGE-INTEGRITY attribute of a datagram parse() accepted; 0 when none.
size_t integrity_offset(std::span<const uint8_t> d) {
  size_t off = 20;
  while (off + 4 <= d.size()) {
    uint16_t type = be16(d, off), len = be16(d, off + 2);
    // Zero can mean "none" because no attribute starts before byte 20. The first MESSAGE-INTEGRITY
    // decides, the same one after which parse() stops collecting attributes.
    if (type == kMessageIntegrity) return len == 20 && off + 24 <= d.size() ? off : 0;
    off += 4 + ((len + 3u) & ~3u);
  }
  return 0;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> data) {
  // Built once, on the first call; initialisation of a local static is thread-safe. Each entry is
  // the effect of eight single-bit steps on one byte value.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Starts with all bits set and inverts at the end, so empty input gives 0.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// With duplicates the first one wins. The pointer goes into the attributes vector, so a later
// add() can leave it dangling.
const Attribute* Message::find(uint16_t t) const {
  for (const auto& a : attributes)
    if (a.type == t) return &a;
  return nullptr;
}
void Message::add_u32(uint16_t t, uint32_t v) {
  std::vector<uint8_t> b;
  put32(b, v);
  add(t, std::move(b));
}
void Message::add_u64(uint16_t t, uint64_t v) {
  std::vector<uint8_t> b;
  put32(b, uint32_t(v >> 32));
  put32(b, uint32_t(v));
  add(t, std::move(b));
}
void Message::add_text(uint16_t t, std::string_view text) { add(t, std::vector<uint8_t>(text.begin(), text.end())); }
std::optional<uint32_t> Message::u32(uint16_t t) const {
  auto a = find(t);
  // A value of the wrong size reads the same as a missing attribute; callers cannot tell them
  // apart.
  if (!a || a->value.size() != 4) return std::nullopt;
  return be32(a->value, 0);
}
std::optional<uint64_t> Message::u64(uint16_t t) const {
  auto a = find(t);
  if (!a || a->value.size() != 8) return std::nullopt;
  return uint64_t(be32(a->value, 0)) << 32 | be32(a->value, 4);
}
std::optional<std::string> Message::text(uint16_t t) const {
  auto a = find(t);
  if (!a) return std::nullopt;
  return std::string(a->value.begin(), a->value.end());
}
std::optional<Ipv4Address> Message::xor_address() const {
  auto a = find(kXorMappedAddress);
  if (!a || a->value.size() != 8 || a->value[1] != 0x01) return std::nullopt;
  Ipv4Address addr;
  addr.port = be16(a->value, 2) ^ 0x2112;
  for (int i = 0; i < 4; ++i) addr.ip[i] = a->value[4 + i] ^ uint8_t(kCookie >> (24 - 8 * i));
  return addr;
}
void Message::add_xor_address(const Ipv4Address& addr) {
  std::vector<uint8_t> b{0x00, 0x01};
  put16(b, addr.port ^ 0x2112);
  for (int i = 0; i < 4; ++i) b.push_back(addr.ip[i] ^ uint8_t(kCookie >> (24 - 8 * i)));
  add(kXorMappedAddress, std::move(b));
}
std::optional<int> Message::error_code() const {
  auto a = find(kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // The class is in the low three bits of the third byte and the number in the fourth: 4 and 1
  // give 401.
  return (a->value[2] & 0x07) * 100 + a->value[3];
}

// The size test guards the header reads after it. The length excludes the header, so a 32-byte
// datagram must state 12.
bool looks_like_stun(std::span<const uint8_t> d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 && be32(d, 4) == kCookie && be16(d, 2) % 4 == 0 &&
         size_t(be16(d, 2)) + 20 == d.size();
}

std::optional<Message> parse(std::span<const uint8_t> d, std::string* why) {
  auto bad = [&](const char* w) -> std::optional<Message> {
    if (why) *why = w;
    return std::nullopt;
  };
  if (!looks_like_stun(d)) return bad("not a STUN message");
  Message m;
  m.type = be16(d, 0);
  std::copy(d.begin() + 8, d.begin() + 20, m.id.begin());
  size_t off = 20;
  bool after_integrity = false;
  while (off < d.size()) {
    if (off + 4 > d.size()) return bad("truncated attribute header");
    uint16_t type = be16(d, off), len = be16(d, off + 2);
    // The check below uses the padded end, so missing padding is rejected too, and value + len is
    // then inside the datagram.
    size_t value = off + 4, next = value + ((len + 3u) & ~3u);
    if (next > d.size()) return bad("attribute runs past the end");
    if (type == kFingerprint) {
      // Requiring the attribute to end exactly at the end of the datagram is what makes
      // FINGERPRINT the last one.
      if (len != 4 || next != d.size()) return bad("misplaced FINGERPRINT");
      // The CRC covers all bytes before this attribute, including a header length that already
      // counts it; encode() sets the length first for that reason.
      if ((crc32(d.subspan(0, off)) ^ kFingerprintXor) != be32(d, value)) return bad("FINGERPRINT mismatch");
      m.has_fingerprint = true;
    } else if (type == kMessageIntegrity) {
      if (len != 20) return bad("bad MESSAGE-INTEGRITY length");
      if (!after_integrity) m.has_integrity = true;
      after_integrity = true;
    } else if (!after_integrity) {
      // Only attributes in front of MESSAGE-INTEGRITY are kept, since the HMAC does not cover
      // later ones.
      m.attributes.push_back({type, std::vector<uint8_t>(d.begin() + value, d.begin() + value + len)});
    }
    off = next;
  }
  return m;
}

bool integrity_ok(std::span<const uint8_t> d, std::string_view key) {
  if (d.size() < 20) return false;
  size_t off = integrity_offset(d);
  if (off == 0) return false;
  // The HMAC covers the message up to the attribute, with the length as if it ended after it.
  std::vector<uint8_t> head(d.begin(), d.begin() + off);
  // An attribute at offset 32 gives 32 + 24 - 20 = 36, even if a FINGERPRINT after it makes the
  // length in the datagram 44.
  set_length(head, off + 24 - 20);
  auto mac = hmac_sha1(key, head);
  return std::equal(mac.begin(), mac.end(), d.begin() + off + 4);
}

std::vector<uint8_t> encode(const Message& m, std::optional<std::string_view> key, bool fingerprint) {
  std::vector<uint8_t> o;
  put16(o, m.type);
  // Placeholder for the length; set_length fills it in below.
  put16(o, 0);
  put32(o, kCookie);
  o.insert(o.end(), m.id.begin(), m.id.end());
  for (const auto& a : m.attributes) {
    put16(o, a.type);
    put16(o, uint16_t(a.value.size()));
    // Padding goes by the total size, which works because the header's 20 bytes are a multiple of
    // four.
    o.insert(o.end(), a.value.begin(), a.value.end());
    while (o.size() % 4) o.push_back(0);
  }
  if (key) {
    // The HMAC must see the length with its own 24 bytes counted, before they are appended.
    // Without attributes that is 20 + 24 - 20 = 24.
    set_length(o, o.size() + 24 - 20);
    auto mac = hmac_sha1(*key, o);
    put16(o, kMessageIntegrity);
    put16(o, 20);
    o.insert(o.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // Comes after the integrity block because the CRC covers it as well; 8 is the size of the
    // whole FINGERPRINT attribute.
    set_length(o, o.size() + 8 - 20);
    uint32_t crc = crc32(o) ^ kFingerprintXor;
    put16(o, kFingerprint);
    put16(o, 4);
    put32(o, crc);
  }
  set_length(o, o.size() - 20);
  return o;
}

}  // namespace stun
}  // namespace p2p
