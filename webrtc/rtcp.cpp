/*
 * Turns the bytes of an RTCP datagram into typed packets and typed packets back into bytes. For
 * reading, parse_rtcp cuts the compound into packets by their length fields and decodes each body
 * by type, with helpers for report blocks and transport-wide feedback; one malformed packet fails
 * the whole datagram. For writing, append_rtcp puts one packet behind whatever the buffer already
 * holds, so repeated calls build a compound. There start must come first and finish last, since
 * the length is known only once the body is written. No state is kept between calls.
 */
#include "webrtc/rtcp.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/overload.hpp"

namespace webrtc {
namespace {

enum : uint8_t { kSr = 200, kRr = 201, kSdes = 202, kBye = 203, kRtpfb = 205, kPsfb = 206 };
constexpr uint8_t kCname = 1;

using base::be16;
using base::be32;
constexpr auto put16 = base::put_be16;
constexpr auto put32 = base::put_be32;

// Decodes `count` report blocks of 24 bytes each from the front of `b`. Bytes behind them are left
// alone, so a report with trailing extension data still parses.
std::optional<std::vector<ReportBlock>> blocks(std::span<const uint8_t> b, size_t count) {
  if (b.size() < 24 * count) return std::nullopt;
  std::vector<ReportBlock> out;
  for (size_t i = 0; i < count; ++i) {
    auto p = b.subspan(24 * i, 24);
    ReportBlock r;
    r.ssrc = be32(p, 0);
    r.fraction_lost = p[4];
    // The loss count is a signed 24-bit number, negative when duplicates outnumber losses, so bit
    // 23 has to be extended by hand: 0xFFFFFF becomes -1, while 0x000005 stays 5.
    uint32_t lost = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    r.cumulative_lost = (lost & 0x800000) ? int32_t(lost | 0xFF000000u) : int32_t(lost);
    r.highest_seq = be32(p, 8);
    r.jitter = be32(p, 12);
    r.last_sr = be32(p, 16);
    r.delay_since_last_sr = be32(p, 20);
    out.push_back(r);
  }
  return out;
}

void put_blocks(std::vector<uint8_t>& o, const std::vector<ReportBlock>& rs) {
  for (const auto& r : rs) {
    put32(o, r.ssrc);
    o.push_back(r.fraction_lost);
    // Keeps the low 24 bits in two's complement, the inverse of the sign extension in blocks(): -1
    // goes out as FF FF FF.
    uint32_t lost = uint32_t(r.cumulative_lost) & 0xFFFFFF;
    o.push_back(uint8_t(lost >> 16));
    o.push_back(uint8_t(lost >> 8));
    o.push_back(uint8_t(lost));
    put32(o, r.highest_seq);
    put32(o, r.jitter);
    put32(o, r.last_sr);
    put32(o, r.delay_since_last_sr);
  }
}

// Writes the common header; the length is filled by finish().
size_t start(std::vector<uint8_t>& o, uint8_t count, uint8_t type) {
  size_t at = o.size();
  // Version 2 sits in the top two bits and the padding bit stays clear. The low five bits hold a
  // count, or the message format in feedback packets.
  o.push_back(uint8_t(0x80 | (count & 0x1F)));
  o.push_back(type);
  put16(o, 0);
  return at;
}
// `at` must be the offset start() returned, with only this packet's bytes behind it. Padding is
// measured from there.
void finish(std::vector<uint8_t>& o, size_t at) {
  while ((o.size() - at) % 4) o.push_back(0);
  // RTCP counts 32-bit words minus one: a 32-byte packet gets length 7.
  size_t words = (o.size() - at) / 4 - 1;
  o[at + 2] = uint8_t(words >> 8);
  o[at + 3] = uint8_t(words);
}

// Decodes transport-wide feedback in two passes: the status chunks give one symbol per packet, and
// only then is it known where the receive deltas start and how wide each one is. The result holds
// one entry per packet from the base number on, empty for a packet not received.
std::optional<TransportFeedback> transport_feedback(uint32_t sender, uint32_t media, std::span<const uint8_t> fci) {
  if (fci.size() < 8) return std::nullopt;
  // The 24-bit reference time and the 8-bit feedback counter share one word, hence the shift by 8.
  TransportFeedback t{sender, media, be16(fci, 0), be32(fci, 4) >> 8, fci[7], {}};
  size_t count = be16(fci, 2), pos = 8;
  // Checked before anything is reserved, because a few bytes of run-length chunks can claim
  // thousands of statuses.
  if (count > kMaxFeedbackStatuses) return std::nullopt;
  std::vector<uint8_t> symbols;
  symbols.reserve(count);
  // Every round consumes two bytes, so even runs of length zero end at the size check. The last
  // chunk may describe more packets than `count`; the surplus symbols are dropped.
  while (symbols.size() < count) {
    if (pos + 2 > fci.size()) return std::nullopt;
    uint16_t c = be16(fci, pos);
    pos += 2;
    if (!(c & 0x8000)) {  // run length: one symbol, repeated
      for (size_t run = c & 0x1FFF; run > 0 && symbols.size() < count; --run) symbols.push_back(uint8_t(c >> 13 & 3));
    } else if (!(c & 0x4000)) {  // fourteen one-bit symbols
      for (int k = 0; k < 14 && symbols.size() < count; ++k) symbols.push_back(uint8_t(c >> (13 - k) & 1));
    } else {  // seven two-bit symbols
      for (int k = 0; k < 7 && symbols.size() < count; ++k) symbols.push_back(uint8_t(c >> (12 - 2 * k) & 3));
    }
  }
  t.deltas.reserve(count);
  for (uint8_t sym : symbols) {
    if (sym == 0) {
      t.deltas.push_back(std::nullopt);
    } else if (sym == 1) {
      if (pos + 1 > fci.size()) return std::nullopt;
      // A small delta is one unsigned byte, 0 to 255; the two-byte form below is signed, for
      // larger gaps and for packets that arrived out of order.
      t.deltas.push_back(int16_t(fci[pos++]));
    } else if (sym == 2) {
      if (pos + 2 > fci.size()) return std::nullopt;
      t.deltas.push_back(int16_t(be16(fci, pos)));
      pos += 2;
    } else {
      return std::nullopt;  // reserved symbol
    }
  }
  return t;
}

}  // namespace

// Packs sequence numbers into pairs of a first number and a bitmask of the 16 after it. 100, 101,
// 103 give {100, 5}: distances 1 and 3 set bits 0 and 2. Ascending input packs best; a number
// behind the current first one opens a new pair.
std::vector<std::pair<uint16_t, uint16_t>> nack_pairs(std::span<const uint16_t> seqs) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (uint16_t s : seqs) {
    if (!out.empty()) {
      // The 16-bit difference carries across the wrap: 0 after 65535 is distance 1.
      uint16_t d = uint16_t(s - out.back().first);
      if (d == 0) continue;
      if (d <= 16) {
        out.back().second |= uint16_t(1u << (d - 1));
        continue;
      }
    }
    out.push_back({s, 0});
  }
  return out;
}

// Yields the packets in datagram order, or nothing when a length, count or padding does not fit.
// Well-formed packets of a type or feedback format not handled here are skipped without an error.
std::optional<std::vector<RtcpPacket>> parse_rtcp(std::span<const uint8_t> d) {
  std::vector<RtcpPacket> out;
  size_t off = 0;
  if (d.size() < 4) return std::nullopt;
  while (off < d.size()) {
    if (off + 4 > d.size() || (d[off] >> 6) != 2) return std::nullopt;
    uint8_t count = d[off] & 0x1F, type = d[off + 1];
    size_t len = (size_t(be16(d, off + 2)) + 1) * 4;
    if (off + len > d.size()) return std::nullopt;
    auto p = d.subspan(off, len);
    if (d[off] & 0x20) {  // padding: only the last packet may carry it
      // The last byte counts the padding, itself included. It may not be zero or reach into the
      // four-byte header.
      size_t pad = p.back();
      if (off + len != d.size() || pad == 0 || pad > len - 4) return std::nullopt;
      p = p.first(len - pad);
    }
    // Advanced before the body is looked at, so the branches below can ignore a packet and the
    // walk still goes on.
    off += len;
    auto body = p.subspan(4);
    if (type == kSr) {
      if (body.size() < 24) return std::nullopt;
      SenderReport sr;
      sr.ssrc = be32(body, 0);
      sr.ntp = uint64_t(be32(body, 4)) << 32 | be32(body, 8);
      sr.rtp_timestamp = be32(body, 12);
      sr.packets = be32(body, 16);
      sr.octets = be32(body, 20);
      // The sender's SSRC and its report take the first 24 bytes; the reception blocks follow.
      auto b = blocks(body.subspan(24), count);
      if (!b) return std::nullopt;
      sr.reports = std::move(*b);
      out.push_back(std::move(sr));
    } else if (type == kRr) {
      if (body.size() < 4) return std::nullopt;
      ReceiverReport rr;
      rr.ssrc = be32(body, 0);
      auto b = blocks(body.subspan(4), count);
      if (!b) return std::nullopt;
      rr.reports = std::move(*b);
      out.push_back(std::move(rr));
    } else if (type == kSdes) {
      Sdes sdes;
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        if (at + 4 > body.size()) return std::nullopt;
        uint32_t ssrc = be32(body, at);
        at += 4;
        // Items up to the end marker, then padding to the next word.
        while (true) {
          if (at >= body.size()) return std::nullopt;
          uint8_t item = body[at];
          if (item == 0) break;
          // The first test guards the read of the length byte in the second. Items other than
          // CNAME are checked the same way and stepped over.
          if (at + 2 > body.size() || at + 2 + body[at + 1] > body.size()) return std::nullopt;
          size_t len = body[at + 1];
          if (item == kCname)
            sdes.cnames.emplace_back(ssrc, std::string(reinterpret_cast<const char*>(body.data() + at + 2), len));
          at += 2 + len;
        }
        // Steps over the end marker and the padding to the next word: a marker at 9, 10 or 11
        // leads to 12, one at 8 also to 12, as a whole word of zeros then ends the chunk.
        at = (at + 4) & ~size_t(3);
      }
      out.push_back(std::move(sdes));
    } else if (type == kBye) {
      // Only a minimum, since a reason text may follow the SSRCs.
      if (body.size() < 4 * size_t(count)) return std::nullopt;
      Bye bye;
      for (size_t i = 0; i < count; ++i) bye.ssrcs.push_back(be32(body, 4 * i));
      out.push_back(std::move(bye));
    } else if (type == kRtpfb || type == kPsfb) {
      if (body.size() < 8) return std::nullopt;
      uint32_t sender = be32(body, 0), media = be32(body, 4);
      auto fci = body.subspan(8);
      if (type == kRtpfb && count == 1) {
        Nack n{sender, media, {}};
        for (size_t i = 0; i + 4 <= fci.size(); i += 4) {
          // Bit b stands for pid + b + 1, wrapping at 16 bits: pid 65535 with mask 1 asks for
          // 65535 and 0.
          uint16_t pid = be16(fci, i), blp = be16(fci, i + 2);
          n.seqs.push_back(pid);
          for (int b = 0; b < 16; ++b)
            if (blp & (1u << b)) n.seqs.push_back(uint16_t(pid + b + 1));
        }
        out.push_back(std::move(n));
      } else if (type == kRtpfb && count == 15) {
        auto t = transport_feedback(sender, media, fci);
        if (!t) return std::nullopt;
        out.push_back(std::move(*t));
      } else if (type == kPsfb && count == 1) {
        out.push_back(Pli{sender, media});
      } else if (type == kPsfb && count == 4) {
        if (fci.size() < 8) return std::nullopt;
        // The stream meant is named in the entry, not in the common media SSRC field.
        out.push_back(Fir{sender, be32(fci, 0), fci[4]});
      } else if (type == kPsfb && count == 15 && fci.size() >= 8 && fci[0] == 'R' && fci[1] == 'E' &&
                 fci[2] == 'M' && fci[3] == 'B') {
        size_t n = fci[4];
        if (fci.size() < 8 + 4 * n) return std::nullopt;
        uint8_t exp = fci[5] >> 2;
        uint64_t mantissa = uint64_t(fci[5] & 3) << 16 | uint64_t(fci[6]) << 8 | fci[7];
        // The 18-bit mantissa shifted by 46 just fills 64 bits. A larger exponent would overflow,
        // so the bitrate saturates instead.
        Remb r{sender, exp > 46 ? UINT64_MAX : mantissa << exp, {}};
        for (size_t i = 0; i < n; ++i) r.ssrcs.push_back(be32(fci, 8 + 4 * i));
        out.push_back(std::move(r));
      }
    }
  }
  return out;
}

void append_rtcp(std::vector<uint8_t>& o, const RtcpPacket& packet) {
  std::visit(base::Overload{
                 [&](const SenderReport& sr) {
                   size_t at = start(o, uint8_t(sr.reports.size()), kSr);
                   put32(o, sr.ssrc);
                   put32(o, uint32_t(sr.ntp >> 32));
                   put32(o, uint32_t(sr.ntp));
                   put32(o, sr.rtp_timestamp);
                   put32(o, sr.packets);
                   put32(o, sr.octets);
                   put_blocks(o, sr.reports);
                   finish(o, at);
                 },
                 [&](const ReceiverReport& rr) {
                   size_t at = start(o, uint8_t(rr.reports.size()), kRr);
                   put32(o, rr.ssrc);
                   put_blocks(o, rr.reports);
                   finish(o, at);
                 },
                 [&](const Nack& n) {
                   size_t at = start(o, 1, kRtpfb);
                   put32(o, n.sender_ssrc);
                   put32(o, n.media_ssrc);
                   for (auto [pid, blp] : nack_pairs(n.seqs)) {
                     put16(o, pid);
                     put16(o, blp);
                   }
                   finish(o, at);
                 },
                 [&](const Pli& p) {
                   size_t at = start(o, 1, kPsfb);
                   put32(o, p.sender_ssrc);
                   put32(o, p.media_ssrc);
                   finish(o, at);
                 },
                 [&](const Fir& f) {
                   size_t at = start(o, 4, kPsfb);
                   put32(o, f.sender_ssrc);
                   // The target goes in the entry below, so the common media SSRC field stays
                   // zero.
                   put32(o, 0);
                   put32(o, f.media_ssrc);
                   o.push_back(f.seq);
                   o.insert(o.end(), {0, 0, 0});
                   finish(o, at);
                 },
                 [&](const Remb& r) {
                   size_t at = start(o, 15, kPsfb);
                   put32(o, r.sender_ssrc);
                   put32(o, 0);
                   o.insert(o.end(), {'R', 'E', 'M', 'B'});
                   uint8_t exp = 0;
                   uint64_t m = r.bitrate;
                   // Halves the rate until it fits 18 bits, losing low bits and so rounding down.
                   // 1,000,000 becomes 250,000 with exponent 2; the largest 64-bit rate needs
                   // exponent 46, within the six bits there are.
                   while (m >= (1u << 18)) {
                     m >>= 1;
                     ++exp;
                   }
                   o.push_back(uint8_t(r.ssrcs.size()));
                   o.push_back(uint8_t(exp << 2 | (m >> 16)));
                   put16(o, uint16_t(m));
                   for (uint32_t s : r.ssrcs) put32(o, s);
                   finish(o, at);
                 },
                 [&](const TransportFeedback& t) {
                   size_t at = start(o, 15, kRtpfb);
                   put32(o, t.sender_ssrc);
                   put32(o, t.media_ssrc);
                   put16(o, t.base_seq);
                   put16(o, uint16_t(t.deltas.size()));
                   put32(o, (t.reference_time & 0xFFFFFF) << 8 | t.feedback_count);
                   // Status vector chunks of seven two-bit symbols, then the deltas.
                   auto symbol = [](const std::optional<int16_t>& d) { return !d ? 0 : (*d >= 0 && *d <= 255) ? 1 : 2; };
                   for (size_t i = 0; i < t.deltas.size(); i += 7) {
                     // The top two bits mark a vector of two-bit symbols. Deltas 4, none, -3 give
                     // symbols 1, 0, 2 and the chunk 0xD200, then the bytes 04 FF FD. Unused slots
                     // of the last chunk stay zero, and the status count tells the reader to
                     // ignore them.
                     uint16_t c = 0xC000;
                     for (size_t k = 0; k < 7 && i + k < t.deltas.size(); ++k)
                       c |= uint16_t(symbol(t.deltas[i + k]) << (12 - 2 * k));
                     put16(o, c);
                   }
                   for (const auto& d : t.deltas) {
                     // Widths must follow the same symbol() as the chunks above, or the reader
                     // loses its place in the deltas.
                     if (symbol(d) == 1) o.push_back(uint8_t(*d));
                     if (symbol(d) == 2) put16(o, uint16_t(*d));
                   }
                   finish(o, at);
                 },
                 [&](const Sdes& sd) {
                   // The count field has five bits, so names past the 31st are not written.
                   size_t at = start(o, uint8_t(std::min<size_t>(sd.cnames.size(), 31)), kSdes);
                   for (size_t i = 0; i < sd.cnames.size() && i < 31; ++i) {
                     const auto& [ssrc, cname] = sd.cnames[i];
                     const size_t chunk = o.size();
                     put32(o, ssrc);
                     o.push_back(kCname);
                     // The length field is one byte, so a longer name is cut at 255 bytes.
                     const size_t len = std::min<size_t>(cname.size(), 255);
                     o.push_back(uint8_t(len));
                     o.insert(o.end(), cname.begin(), cname.begin() + std::ptrdiff_t(len));
                     // The end marker, and zeros to the next word.
                     do o.push_back(0);
                     while ((o.size() - chunk) % 4);
                   }
                   finish(o, at);
                 },
                 [&](const Bye& b) {
                   size_t at = start(o, uint8_t(b.ssrcs.size()), kBye);
                   for (uint32_t s : b.ssrcs) put32(o, s);
                   finish(o, at);
                 },
             },
             packet);
}

}  // namespace webrtc
