/*
 * Encodes and parses the exchange that opens a gateway connection, and the port list that follows
 * it. The agent sends an 8-byte hello with its version range, reads a 7-byte answer and, from
 * version 2 on, reads the list from the same stream; read_hello and encode_answer serve the other
 * end. Numbers travel high byte first. No state outlives a call, so client can be rerun from its
 * start over a replaying stream, as connect does.
 */
#include "tunnel/proto/handshake.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace {

constexpr std::array<uint8_t, 4> kMagic{'O', 'D', 'T', 'P'};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

namespace ports {

// An empty list passes. Only port_id has to be unique; two ids may share one target_port.
Status validate(std::span<const PortEntry> list) {
  if (list.size() > kMaxEntries) return base::fail("port list too long (" + std::to_string(list.size()) + " > " + std::to_string(kMaxEntries) + ")");
  std::unordered_set<uint16_t> seen;
  for (const auto& e : list) {
    if (e.port_id == 0 || e.target_port == 0) return base::fail("port list: port_id/target_port 0");
    if (!seen.insert(e.port_id).second) return base::fail("port list: port_id " + std::to_string(e.port_id) + " twice");
  }
  return base::ok();
}

Result<std::vector<PortEntry>> decode(uint16_t count, base::ByteView bytes) {
  // This also bounds the loop below, which reads four bytes per step: 3 entries need exactly 12
  // bytes.
  if (bytes.size() != std::size_t{count} * 4)
    return base::fail("port list: " + std::to_string(bytes.size()) + " bytes for " + std::to_string(count) + " entries");
  std::vector<PortEntry> list;
  list.reserve(count);
  for (std::size_t i = 0; i < bytes.size(); i += 4) list.push_back({be16(&bytes[i]), be16(&bytes[i + 2])});
  if (auto v = validate(list); !v) return std::unexpected(v.error());
  return list;
}

Result<std::vector<PortEntry>> read_list(proto::Stream& s) {
  std::array<uint8_t, 2> head{};
  if (auto r = s.read_exact(head); !r) return std::unexpected(r.error());
  const uint16_t count = be16(head.data());
  // Checked before the allocation: a 16-bit count could ask for 262140 bytes, while 512 entries
  // keep the body to 2048.
  if (count > kMaxEntries) return base::fail("port list too long (" + std::to_string(count) + ")");
  base::Bytes body(std::size_t{count} * 4);
  // A count of 0 has no body and gives an empty list, which differs from the nullopt an Outcome
  // holds when no list was read.
  if (!body.empty())
    if (auto r = s.read_exact(body); !r) return std::unexpected(r.error());
  return decode(count, body);
}

base::Bytes encode(std::span<const PortEntry> list) {
  base::Bytes out(2 + list.size() * 4);
  put16(out.data(), static_cast<uint16_t>(list.size()));
  // Entry i starts at 2 + 4 * i: two entries make 10 bytes, with the second pair at offsets 6 and
  // 8.
  for (std::size_t i = 0; i < list.size(); ++i) {
    put16(&out[2 + 4 * i], list[i].port_id);
    put16(&out[4 + 4 * i], list[i].target_port);
  }
  return out;
}

}  // namespace ports

namespace handshake {

std::array<uint8_t, 8> encode_hello(uint16_t min_version, uint16_t max_version) {
  std::array<uint8_t, 8> h{};
  std::copy(kMagic.begin(), kMagic.end(), h.begin());
  put16(&h[4], min_version);
  put16(&h[6], max_version);
  return h;
}

std::array<uint8_t, 7> encode_answer(uint8_t status, uint16_t version) {
  std::array<uint8_t, 7> a{};
  std::copy(kMagic.begin(), kMagic.end(), a.begin());
  a[4] = status;
  put16(&a[5], version);
  return a;
}

Result<Hello> read_hello(proto::Stream& s) {
  std::array<uint8_t, 8> h{};
  if (auto r = s.read_exact(h); !r) return std::unexpected(r.error());
  if (!std::equal(kMagic.begin(), kMagic.end(), h.begin())) return base::fail("handshake: bad magic from agent");
  return Hello{be16(&h[4]), be16(&h[6])};
}

Result<Outcome> client(proto::Stream& s, uint16_t min_version, uint16_t max_version) {
  const auto hello = encode_hello(min_version, max_version);
  // Over a Replay this runs again on each attempt and only bytes past those already sent go out,
  // so the hello must come out identical every time.
  if (auto r = s.write_all(hello); !r) return std::unexpected(r.error());
  if (auto r = s.flush(); !r) return std::unexpected(r.error());

  std::array<uint8_t, 7> a{};
  if (auto r = s.read_exact(a); !r) return std::unexpected(r.error());
  if (!std::equal(kMagic.begin(), kMagic.end(), a.begin())) return base::fail("handshake: bad magic from gateway");
  const uint8_t status = a[4];
  const uint16_t version = be16(&a[5]);
  switch (status) {
    case kAccepted: break;
    case kVersionUnsupported:
      return base::fail("handshake: gateway does not support versions " + std::to_string(min_version) + "..=" +
                        std::to_string(max_version) + " (gateway max " + std::to_string(version) + ")");
    case kDeviceDisabled: return base::fail("handshake: device disabled on gateway");
    default: return base::fail("handshake: unknown status " + std::to_string(status));
  }
  // The answer must stay within the offered range: connect offers 2..=2, so an accepted answer
  // naming 1 or 3 fails here.
  if (version < min_version || version > max_version)
    return base::fail("handshake: gateway chose version " + std::to_string(version) + " outside " +
                      std::to_string(min_version) + "..=" + std::to_string(max_version));
  Outcome out{version, std::nullopt};
  // Below version 2 nothing more is read and ports stays nullopt, which connect reports as an
  // error.
  if (version >= 2) {
    auto list = ports::read_list(s);
    if (!list) return std::unexpected(list.error());
    out.ports = std::move(*list);
  }
  return out;
}

}  // namespace handshake
