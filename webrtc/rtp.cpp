/*
 * Reads and writes RTP packets with their header extensions, and stretches 16-bit sequence numbers
 * to 64 bits. view_rtp makes the length checks, including a dry walk over the extension block, and
 * the view's lookups and parse_rtp then rely on them. On the way out, build_rtp gathers references
 * to the header's own extensions, and build_rtp_into sizes the buffer, has the header written and
 * copies the payload behind it. Sizing and writing share one choice of form and one clipping rule,
 * and must agree to the byte.
 */
#include "webrtc/rtp.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"

namespace webrtc {
namespace {

using base::be16;
using base::be32;
constexpr auto put16 = base::put_be16;
constexpr auto put32 = base::put_be32;

// Calls `take(id, value)` for each element of an extension block; false when one runs past
// its end. A profile this stack does not know is skipped whole.
template <class Take>
bool walk_extensions(std::span<const uint8_t> block, uint16_t profile, Take&& take) {
  size_t i = 0;
  if (profile == 0xBEDE) {
    while (i < block.size()) {
      uint8_t b = block[i];
      if (b == 0) {  // padding
        ++i;
        continue;
      }
      uint8_t id = b >> 4;
      // The low four bits hold the length less one, so 0x32 is id 3 with 3 value bytes, and the
      // walk moves on by 4.
      size_t len = (b & 0x0F) + 1u;
      if (id == 15) return true;  // reserved: stop reading
      if (i + 1 + len > block.size()) return false;
      // A callback that has what it wants ends the walk early. That still returns true, as false
      // is kept for a broken block.
      if (!take(id, block.subspan(i + 1, len))) return true;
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
      // The id may be the last byte of the block, so check that a length byte follows before
      // reading it.
      if (i + 2 > block.size()) return false;
      uint8_t id = block[i];
      size_t len = block[i + 1];
      if (i + 2 + len > block.size()) return false;
      if (!take(id, block.subspan(i + 2, len))) return true;
      i += 2 + len;
    }
    return true;
  }
  return true;
}

}  // namespace

const RtpExtension* RtpHeader::extension(uint8_t id) const {
  for (const auto& e : extensions)
    if (e.id == id) return &e;
  return nullptr;
}

std::optional<RtpView> view_rtp(std::span<const uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  bool padding = d[0] & 0x20, ext = d[0] & 0x10;
  size_t cc = d[0] & 0x0F;
  v.marker = d[1] & 0x80;
  v.payload_type = d[1] & 0x7F;
  v.seq = be16(d, 2);
  v.timestamp = be32(d, 4);
  v.ssrc = be32(d, 8);
  size_t off = 12 + 4 * cc;
  if (off > d.size()) return std::nullopt;
  if (ext) {
    if (off + 4 > d.size()) return std::nullopt;
    v.profile = be16(d, off);
    size_t words = be16(d, off + 2);
    off += 4;
    if (off + 4 * words > d.size()) return std::nullopt;
    v.extension_block = d.subspan(off, 4 * words);
    // Checked whole now, so that reading one later cannot fail.
    if (!walk_extensions(v.extension_block, v.profile, [](uint8_t, std::span<const uint8_t>) { return true; }))
      return std::nullopt;
    off += 4 * words;
  }
  size_t end = d.size();
  if (padding) {
    // The last byte counts the padding including itself, so 0 is invalid, and a count reaching
    // back past `off` would cut into the header. Padding that fills all the rest is accepted and
    // leaves an empty payload.
    size_t pad = d[end - 1];
    if (pad == 0 || off + pad > end) return std::nullopt;
    end -= pad;
  }
  v.payload = d.subspan(off, end - off);
  return v;
}

std::optional<std::span<const uint8_t>> RtpView::extension(uint8_t id) const {
  std::optional<std::span<const uint8_t>> found;
  walk_extensions(extension_block, profile, [&](uint8_t i, std::span<const uint8_t> value) {
    if (i == id) found = value;
    return !found;
  });
  return found;
}

std::pair<std::optional<std::span<const uint8_t>>, std::optional<std::span<const uint8_t>>> RtpView::extensions(
    uint8_t a, uint8_t b) const {
  std::pair<std::optional<std::span<const uint8_t>>, std::optional<std::span<const uint8_t>>> found;
  walk_extensions(extension_block, profile, [&](uint8_t i, std::span<const uint8_t> value) {
    if (i == a && !found.first) found.first = value;
    // Tested apart from the first id, not as an else, so equal ids fill both results from the same
    // element.
    if (i == b && !found.second) found.second = value;
    return !found.first || !found.second;
  });
  return found;
}

std::optional<RtpPacket> parse_rtp(std::span<const uint8_t> d) {
  auto v = view_rtp(d);
  if (!v) return std::nullopt;
  RtpPacket p;
  auto& h = p.header;
  h.marker = v->marker;
  h.payload_type = v->payload_type;
  h.seq = v->seq;
  h.timestamp = v->timestamp;
  h.ssrc = v->ssrc;
  // These reads need no bounds check, because view_rtp has refused a datagram too short for its
  // CSRC count.
  for (size_t i = 0, cc = d[0] & 0x0F; i < cc; ++i) h.csrc.push_back(be32(d, 12 + 4 * i));
  walk_extensions(v->extension_block, v->profile, [&](uint8_t id, std::span<const uint8_t> value) {
    // Extension values are copied into the header, while the payload below stays a view, so the
    // datagram must outlive the packet's payload.
    h.extensions.push_back({id, std::vector<uint8_t>(value.begin(), value.end())});
    return true;
  });
  p.payload = v->payload;
  return p;
}

std::vector<uint8_t> build_rtp(const RtpHeader& h, std::span<const uint8_t> payload) {
  std::vector<RtpExtensionRef> refs;
  refs.reserve(h.extensions.size());
  for (const auto& e : h.extensions) refs.push_back({e.id, e.data});
  std::vector<uint8_t> o;
  build_rtp_into(h, refs, payload, 0, o);
  return o;
}

namespace {

bool one_byte_form(std::span<const RtpExtensionRef> extensions) {
  // One byte holds both fields: id 0 would look like padding, 15 stops a reader, and the length
  // nibble can only say 1 to 16. One element that does not fit moves the whole block to the
  // two-byte form.
  for (const auto& e : extensions)
    if (e.id < 1 || e.id > 14 || e.data.empty() || e.data.size() > 16) return false;
  return true;
}

// The extension elements' bytes before padding.
size_t element_bytes(std::span<const RtpExtensionRef> extensions, bool one_byte) {
  size_t n = 0;
  // Clipped exactly as write_rtp_header clips, or its copies would run past the space counted
  // here.
  for (const auto& e : extensions) n += (one_byte ? 1 : 2) + std::min<size_t>(e.data.size(), one_byte ? 16 : 255);
  return n;
}

}  // namespace

size_t rtp_header_size(const RtpHeader& h, std::span<const RtpExtensionRef> extensions) {
  const size_t fixed = 12 + 4 * std::min<size_t>(h.csrc.size(), 15);
  if (extensions.empty()) return fixed;
  // The block takes 4 bytes of profile and length, then elements rounded up to whole words.
  // One-byte elements with values of 1 and 3 bytes take 2 + 4 = 6, rounded to 8, so without CSRCs
  // the header is 12 + 4 + 8 = 24 bytes.
  return fixed + 4 + (element_bytes(extensions, one_byte_form(extensions)) + 3) / 4 * 4;
}

void write_rtp_header(const RtpHeader& h, std::span<const RtpExtensionRef> extensions, uint8_t* w) {
  const size_t cc = std::min<size_t>(h.csrc.size(), 15);
  w[0] = uint8_t(0x80 | (extensions.empty() ? 0 : 0x10) | cc);
  w[1] = uint8_t((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  w[2] = uint8_t(h.seq >> 8);
  w[3] = uint8_t(h.seq);
  for (int i = 0; i < 4; ++i) {
    w[4 + i] = uint8_t(h.timestamp >> (24 - 8 * i));
    w[8 + i] = uint8_t(h.ssrc >> (24 - 8 * i));
  }
  w += 12;
  for (size_t i = 0; i < cc; ++i, w += 4)
    for (int k = 0; k < 4; ++k) w[k] = uint8_t(h.csrc[i] >> (24 - 8 * k));
  if (extensions.empty()) return;
  const bool one_byte = one_byte_form(extensions);
  const size_t words = (element_bytes(extensions, one_byte) + 3) / 4;
  w[0] = one_byte ? 0xBE : 0x10;
  w[1] = one_byte ? 0xDE : 0x00;
  w[2] = uint8_t(words >> 8);
  w[3] = uint8_t(words);
  w += 4;
  uint8_t* const end = w + 4 * words;
  for (const auto& e : extensions) {
    const size_t len = std::min<size_t>(e.data.size(), one_byte ? 16 : 255);
    if (one_byte) {
      *w++ = uint8_t(e.id << 4 | (len - 1));
    } else {
      *w++ = e.id;
      *w++ = uint8_t(len);
    }
    std::memcpy(w, e.data.data(), len);
    w += len;
  }
  // Zeroes the up to 3 bytes left in the last word, which a reader skips as padding; a caller's
  // own buffer may hold old bytes there.
  std::fill(w, end, 0);
}

void build_rtp_into(const RtpHeader& h, std::span<const RtpExtensionRef> extensions, std::span<const uint8_t> payload,
                    size_t tail, std::vector<uint8_t>& o) {
  const size_t header = rtp_header_size(h, extensions);
  o.clear();
  // Reserving before the resize gets header, payload and tail in one allocation. Neither `payload`
  // nor an extension value may point into `o`, whose old bytes are gone by the time they are
  // copied.
  o.reserve(header + payload.size() + tail);
  o.resize(header + payload.size());
  write_rtp_header(h, extensions, o.data());
  if (!payload.empty()) std::memcpy(o.data() + header, payload.data(), payload.size());
}

std::vector<uint8_t> rtx_payload(uint16_t original_seq, std::span<const uint8_t> payload) {
  std::vector<uint8_t> o(2 + payload.size());
  o[0] = uint8_t(original_seq >> 8);
  o[1] = uint8_t(original_seq);
  if (!payload.empty()) std::memcpy(o.data() + 2, payload.data(), payload.size());
  return o;
}

uint64_t SeqUnwrapper::unwrap(uint16_t seq) {
  if (!last_) {
    // Start away from zero so a stream may step back a little without going negative.
    last_ = (uint64_t(1) << 16) + seq;
    return *last_;
  }
  uint64_t last = *last_;
  // The 16-bit difference read as signed gives the shorter way round. With last at 131070 (low
  // bits 65534), seq 2 gives delta 4 and 131074; a late 65533 then gives -5 and 131069.
  int16_t delta = int16_t(uint16_t(seq - uint16_t(last)));
  uint64_t v = last + int64_t(delta);
  if (delta < 0 && uint64_t(-int64_t(delta)) > last) v = seq;  // cannot go below zero
  // Only a newer number moves the reference, so late packets get their count without pulling later
  // ones back.
  if (v > last) last_ = v;
  return v;
}

}  // namespace webrtc
