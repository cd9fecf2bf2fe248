#include "webrtc/h264.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace webrtc {
namespace {

constexpr uint8_t kStapA = 24, kFuA = 28;
constexpr uint8_t kStart[4] = {0, 0, 0, 1};

// Whether a payload opens a frame: a whole NAL unit, an aggregate, or a first fragment.
bool starts_frame(std::span<const uint8_t> p) {
  if (p.empty()) return false;
  uint8_t type = p[0] & 0x1F;
  if (type == kFuA) return p.size() >= 2 && (p[1] & 0x80);
  return type >= 1 && type <= kStapA;
}

// An IDR slice or a sequence parameter set.
bool is_key_nal(std::span<const uint8_t> n) {
  const uint8_t type = n[0] & 0x1F;
  return type == 5 || type == 7;
}

// Calls `take` with each NAL unit of an Annex-B stream; stops early when it returns false.
template <class Take>
void for_each_nal(std::span<const uint8_t> s, Take&& take) {
  size_t i = 0, n = s.size();
  std::optional<size_t> begin;
  while (i + 3 <= n) {
    // A start code opens with a zero byte: jump to the next one instead of looking at each.
    const void* zero = std::memchr(s.data() + i, 0, n - 2 - i);
    if (!zero) break;
    i = size_t(static_cast<const uint8_t*>(zero) - s.data());
    if (s[i + 1] == 0 && s[i + 2] == 1) {
      if (begin) {
        size_t end = i;
        while (end > *begin && s[end - 1] == 0) --end;  // trailing zeros belong to the next start code
        if (end > *begin && !take(s.subspan(*begin, end - *begin))) return;
      }
      i += 3;
      begin = i;
    } else {
      ++i;
    }
  }
  if (begin && *begin < n) take(s.subspan(*begin));
}

}  // namespace

std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> s) {
  std::vector<std::span<const uint8_t>> out;
  for_each_nal(s, [&](std::span<const uint8_t> nal) {
    out.push_back(nal);
    return true;
  });
  return out;
}

Result<std::vector<std::vector<uint8_t>>> packetize_h264(std::span<const uint8_t> au, size_t max_payload,
                                                          H264Mode mode, size_t headroom, size_t tailroom,
                                                          bool* keyframe) {
  std::vector<std::vector<uint8_t>> out;
  if (auto s = packetize_h264(au, max_payload, mode, headroom, tailroom, keyframe, out); !s)
    return std::unexpected(s.error());
  return out;
}

Status packetize_h264(std::span<const uint8_t> au, size_t max_payload, H264Mode mode, size_t headroom,
                      size_t tailroom, bool* keyframe, std::vector<std::vector<uint8_t>>& out) {
  out.clear();
  if (max_payload < 3) return base::fail("payload size too small");
  // A payload of `size` bytes to come: the room in front zeroed, the room behind kept.
  auto start = [&](size_t size) -> std::vector<uint8_t>& {
    auto& p = out.emplace_back();
    p.reserve(headroom + size + tailroom);
    p.resize(headroom);
    return p;
  };
  thread_local std::vector<std::span<const uint8_t>> nals;
  nals.clear();
  bool key = false;
  for_each_nal(au, [&key](std::span<const uint8_t> nal) {
    nals.push_back(nal);
    key = key || is_key_nal(nal);
    return true;
  });
  if (keyframe) *keyframe = key;
  out.reserve(nals.size() + au.size() / std::max<size_t>(max_payload - 2, 1));
  for (size_t i = 0; i < nals.size(); ++i) {
    auto nal = nals[i];
    if (nal.size() <= max_payload) {
      if (mode == H264Mode::NonInterleaved) {
        // Aggregate this unit with the following small ones while they fit.
        size_t total = 1 + 2 + nal.size(), j = i + 1;
        uint8_t nri = nal[0] & 0x60;
        while (j < nals.size() && total + 2 + nals[j].size() <= max_payload) {
          total += 2 + nals[j].size();
          nri = std::max<uint8_t>(nri, nals[j][0] & 0x60);
          ++j;
        }
        if (j > i + 1) {
          auto& p = start(total);
          p.push_back(uint8_t(nri | kStapA));
          for (size_t k = i; k < j; ++k) {
            p.push_back(uint8_t(nals[k].size() >> 8));
            p.push_back(uint8_t(nals[k].size()));
            p.insert(p.end(), nals[k].begin(), nals[k].end());
          }
          i = j - 1;
          continue;
        }
      }
      start(nal.size()).insert(out.back().end(), nal.begin(), nal.end());
      continue;
    }
    if (mode == H264Mode::SingleNal)
      return base::fail("NAL unit of " + std::to_string(nal.size()) + " bytes does not fit in one packet");
    uint8_t indicator = uint8_t((nal[0] & 0xE0) | kFuA), type = nal[0] & 0x1F;
    size_t pos = 1, chunk = max_payload - 2;
    while (pos < nal.size()) {
      size_t len = std::min(chunk, nal.size() - pos);
      uint8_t header = type;
      if (pos == 1) header |= 0x80;
      if (pos + len == nal.size()) header |= 0x40;
      auto& p = start(2 + len);
      p.push_back(indicator);
      p.push_back(header);
      p.insert(p.end(), nal.begin() + pos, nal.begin() + pos + len);
      pos += len;
    }
  }
  return base::ok();
}

bool h264_has_keyframe(std::span<const uint8_t> au) {
  bool found = false;
  for_each_nal(au, [&](std::span<const uint8_t> n) {
    found = is_key_nal(n);
    return !found;
  });
  return found;
}

bool append_h264_payload(std::span<const uint8_t> p, std::vector<uint8_t>& out, bool& in_fragment) {
  if (p.empty()) return false;
  uint8_t type = p[0] & 0x1F;
  // Only fragments continue an open unit; anything else would cut it short.
  if (in_fragment && type != kFuA) return false;
  if (type >= 1 && type <= 23) {
    out.insert(out.end(), kStart, kStart + 4);
    out.insert(out.end(), p.begin(), p.end());
    return true;
  }
  if (type == kStapA) {
    size_t i = 1;
    size_t mark = out.size();
    while (i + 2 <= p.size()) {
      size_t len = size_t(p[i]) << 8 | p[i + 1];
      i += 2;
      if (len == 0 || i + len > p.size()) break;
      out.insert(out.end(), kStart, kStart + 4);
      out.insert(out.end(), p.begin() + i, p.begin() + i + len);
      i += len;
    }
    if (i != p.size() || out.size() == mark) {
      out.resize(mark);
      return false;
    }
    return true;
  }
  if (type == kFuA) {
    if (p.size() < 3) return false;
    bool start = p[1] & 0x80, end = p[1] & 0x40;
    if (start == in_fragment) return false;  // a start inside a unit, or a piece without one
    if (start) {
      out.insert(out.end(), kStart, kStart + 4);
      out.push_back(uint8_t((p[0] & 0xE0) | (p[1] & 0x1F)));
    }
    out.insert(out.end(), p.begin() + 2, p.end());
    in_fragment = !end;
    return true;
  }
  return false;
}

H264Depacketizer::H264Depacketizer(std::chrono::milliseconds max_wait, size_t max_packets)
    : max_wait_(max_wait), max_packets_(std::max<size_t>(max_packets, 2)) {}

bool H264Depacketizer::expired(const Packet& p, Clock::time_point now) const {
  return now - p.arrived > max_wait_ || packets_.size() >= max_packets_;
}

void H264Depacketizer::drop_frame_at(uint64_t seq, bool count) {
  auto it = packets_.find(seq);
  if (it == packets_.end()) return;
  uint32_t ts = it->second.timestamp;
  uint64_t last = seq;
  // The frame's packets after a hole go with it.
  while (it != packets_.end() && it->second.timestamp == ts) {
    last = it->first;
    bool marker = it->second.marker;
    it = packets_.erase(it);
    if (marker) break;
  }
  done_ = std::max(done_.value_or(0), last);
  done_ts_ = ts;
  if (count) ++dropped_frames_;
}

std::vector<AccessUnit> H264Depacketizer::push(uint64_t seq, uint32_t ts, bool marker, std::span<const uint8_t> payload,
                                                Clock::time_point now) {
  std::vector<AccessUnit> out;
  push(seq, ts, marker, payload, now, out);
  return out;
}

void H264Depacketizer::push(uint64_t seq, uint32_t ts, bool marker, std::span<const uint8_t> payload,
                            Clock::time_point now, std::vector<AccessUnit>& out) {
  if (done_ && seq <= *done_) return;  // late or repeated
  // A jump far ahead is a restart of the stream: what waits cannot complete any more.
  uint64_t top = packets_.empty() ? done_.value_or(seq) : packets_.rbegin()->first;
  if (seq > top + 3000) {
    if (!packets_.empty()) ++dropped_frames_;
    packets_.clear();
    done_.reset();
    done_ts_.reset();
  }
  if (packets_.count(seq)) return;
  if (packets_.empty() && marker && !(done_ts_ && ts == *done_ts_) &&
      (done_ ? seq == *done_ + 1 : starts_frame(payload))) {
    // A whole frame in one packet, in order, with nothing waiting: what drain would make
    // of it, without holding a copy.
    AccessUnit au{{}, seq, seq, ts};
    au.data.reserve(payload.size() + 8);
    bool in_fragment = false;
    const bool ok = append_h264_payload(payload, au.data, in_fragment) && !in_fragment;
    done_ = seq;
    done_ts_ = ts;
    if (ok && !au.data.empty())
      out.push_back(std::move(au));
    else
      ++dropped_frames_;
    return;
  }
  packets_.emplace(seq, Packet{ts, marker, std::vector<uint8_t>(payload.begin(), payload.end()), now});
  drain(now, out);
}

std::vector<AccessUnit> H264Depacketizer::poll(Clock::time_point now) {
  std::vector<AccessUnit> out;
  drain(now, out);
  return out;
}

void H264Depacketizer::drain(Clock::time_point now, std::vector<AccessUnit>& out) {
  while (!packets_.empty()) {
    auto first = packets_.begin();
    uint64_t b = first->first;
    const Packet& head = first->second;
    // Stragglers of the frame just finished (its tail after it was given up): never a
    // frame of their own.
    if (done_ts_ && head.timestamp == *done_ts_) {
      drop_frame_at(b, false);
      continue;
    }
    bool follows = done_ && b == *done_ + 1;
    if (!follows) {
      // After a hole (or at the very start) a frame can only begin with a starting payload,
      // and only once the hole's packet had its chance to arrive.
      if (!starts_frame(head.payload)) {
        if (!expired(head, now)) return;
        drop_frame_at(b);
        continue;
      }
      if (done_ && !expired(head, now)) return;
    }
    // Walk the frame: consecutive packets of one timestamp up to the marker.
    uint64_t s = b;
    auto it = first;
    bool complete = false;
    while (true) {
      if (it->second.marker) {
        complete = true;
        break;
      }
      auto next = std::next(it);
      if (next == packets_.end() || next->first != s + 1) break;
      if (next->second.timestamp != head.timestamp) {  // marker lost with its packet's bit: frame ends here
        complete = true;
        break;
      }
      it = next;
      ++s;
    }
    if (!complete) {
      if (!expired(head, now)) return;
      drop_frame_at(b);
      continue;
    }
    AccessUnit au{{}, b, s, head.timestamp};
    size_t bytes = 0;
    for (auto p = packets_.begin(); p != packets_.end() && p->first <= s; ++p) bytes += p->second.payload.size() + 4;
    au.data.reserve(bytes);
    bool ok = true, in_fragment = false;
    for (auto p = packets_.begin(); p != packets_.end() && p->first <= s;) {
      ok = ok && append_h264_payload(p->second.payload, au.data, in_fragment);
      p = packets_.erase(p);
    }
    ok = ok && !in_fragment;  // the frame ended inside a fragmented unit
    done_ = s;
    done_ts_ = au.timestamp;
    if (ok && !au.data.empty())
      out.push_back(std::move(au));
    else
      ++dropped_frames_;
  }
}

}  // namespace webrtc
