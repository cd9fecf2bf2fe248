#include "webrtc/rtp.hpp"

#include <algorithm>

#include "base/bytes.hpp"

namespace webrtc {
namespace {

using base::be16;
using base::be32;
constexpr auto put16 = base::put_be16;
constexpr auto put32 = base::put_be32;

bool parse_extensions(std::span<const uint8_t> block, uint16_t profile, std::vector<RtpExtension>& out) {
  size_t i = 0;
  if (profile == 0xBEDE) {
    while (i < block.size()) {
      uint8_t b = block[i];
      if (b == 0) {  // padding
        ++i;
        continue;
      }
      uint8_t id = b >> 4;
      size_t len = (b & 0x0F) + 1u;
      if (id == 15) return true;  // reserved: stop reading
      if (i + 1 + len > block.size()) return false;
      out.push_back({id, std::vector<uint8_t>(block.begin() + i + 1, block.begin() + i + 1 + len)});
      i += 1 + len;
    }
    return true;
  }
  if ((profile & 0xFFF0) == 0x1000) {
    while (i < block.size()) {
      if (block[i] == 0) {
        ++i;
        continue;
      }
      if (i + 2 > block.size()) return false;
      uint8_t id = block[i];
      size_t len = block[i + 1];
      if (i + 2 + len > block.size()) return false;
      out.push_back({id, std::vector<uint8_t>(block.begin() + i + 2, block.begin() + i + 2 + len)});
      i += 2 + len;
    }
    return true;
  }
  return true;  // a profile we do not know: its block is skipped
}

}  // namespace

const RtpExtension* RtpHeader::extension(uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  auto& h = p.header;
  bool padding = d[0] & 0x20, ext = d[0] & 0x10;
  size_t cc = d[0] & 0x0F;
  h.marker = d[1] & 0x80;
  h.payload_type = d[1] & 0x7F;
  h.seq = be16(d, 2);
  h.timestamp = be32(d, 4);
  h.ssrc = be32(d, 8);
  size_t off = 12;
  if (off + 4 * cc > d.size()) return std::nullopt;
  for (size_t i = 0; i < cc; ++i) h.csrc.push_back(be32(d, off + 4 * i));
  off += 4 * cc;
  if (ext) {
    if (off + 4 > d.size()) return std::nullopt;
    uint16_t profile = be16(d, off);
    size_t words = be16(d, off + 2);
    off += 4;
    if (off + 4 * words > d.size()) return std::nullopt;
    if (!parse_extensions(d.subspan(off, 4 * words), profile, h.extensions)) return std::nullopt;
    off += 4 * words;
  }
  size_t end = d.size();
  if (padding) {
    size_t pad = d[end - 1];
    if (pad == 0 || off + pad > end) return std::nullopt;
    end -= pad;
  }
  p.payload = d.subspan(off, end - off);
  return p;
}

std::vector<uint8_t> build_rtp(const RtpHeader& h, std::span<const uint8_t> payload) {
  std::vector<uint8_t> o;
  o.reserve(12 + 4 * h.csrc.size() + 32 + payload.size());
  size_t cc = std::min<size_t>(h.csrc.size(), 15);
  o.push_back(uint8_t(0x80 | (h.extensions.empty() ? 0 : 0x10) | cc));
  o.push_back(uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F)));
  put16(o, h.seq);
  put32(o, h.timestamp);
  put32(o, h.ssrc);
  for (size_t i = 0; i < cc; ++i) put32(o, h.csrc[i]);
  if (!h.extensions.empty()) {
    bool one_byte = std::all_of(h.extensions.begin(), h.extensions.end(), [](const RtpExtension& e) {
      return e.id >= 1 && e.id <= 14 && !e.data.empty() && e.data.size() <= 16;
    });
    size_t at = o.size();
    put16(o, one_byte ? 0xBEDE : 0x1000);
    put16(o, 0);
    for (const auto& e : h.extensions) {
      size_t len = std::min<size_t>(e.data.size(), one_byte ? 16 : 255);
      if (one_byte) {
        o.push_back(uint8_t(e.id << 4 | (len - 1)));
      } else {
        o.push_back(e.id);
        o.push_back(uint8_t(len));
      }
      o.insert(o.end(), e.data.begin(), e.data.begin() + len);
    }
    while ((o.size() - at) % 4) o.push_back(0);
    size_t words = (o.size() - at - 4) / 4;
    o[at + 2] = uint8_t(words >> 8);
    o[at + 3] = uint8_t(words);
  }
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

std::vector<uint8_t> rtx_payload(uint16_t original_seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> o{uint8_t(original_seq >> 8), uint8_t(original_seq)};
  o.insert(o.end(), payload.begin(), payload.end());
  return o;
}

uint64_t SeqUnwrapper::unwrap(uint16_t seq) {
  if (!last_) {
    // Start away from zero so a stream may step back a little without going negative.
    last_ = (uint64_t(1) << 16) + seq;
    return *last_;
  }
  uint64_t last = *last_;
  int16_t delta = int16_t(uint16_t(seq - uint16_t(last)));
  uint64_t v = last + int64_t(delta);
  if (delta < 0 && uint64_t(-int64_t(delta)) > last) v = seq;  // cannot go below zero
  if (v > last) last_ = v;
  return v;
}

}  // namespace webrtc
