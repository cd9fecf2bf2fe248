/*
 * Turns chunks arriving in any order into whole pictures. insert_chunk files them under their
 * picture and adds empty entries for skipped ids, so every id from base_ to highest_ has one.
 * take_ready removes entries from base_ upward, and nack_lists reads the same entries to see what
 * is missing.
 */
#include "net/p2p_reassembly.hpp"

#include <algorithm>

namespace p2p {
namespace {

// Serial-number order of 32-bit ids: true when `a` lies after `b`.
bool after(uint32_t a, uint32_t b) {
  // Unsigned subtraction keeps the order across the wrap: 1 lies after 0xFFFFFFFF because d is 2.
  uint32_t d = a - b;
  return d != 0 && d <= 0x7FFFFFFEu;
}

}  // namespace

std::chrono::milliseconds Reassembly::give_up_wait(uint32_t rtt_ms) {
  // A round trip of 30 ms gives 120 + 150 = 270 ms; the result stays between 200 and 500 ms.
  uint64_t w = std::min<uint64_t>(std::max<uint64_t>(4ull * rtt_ms, 50), 350);
  return std::chrono::milliseconds(w + 150);
}

std::chrono::milliseconds Reassembly::nack_delay(uint32_t rtt_ms) {
  return std::chrono::milliseconds(std::max<uint64_t>(2ull * rtt_ms, 20) + 20);
}

Reassembly::Entry& Reassembly::entry_for(uint32_t id, time_point now) {
  auto [it, inserted] = map_.try_emplace(id);
  if (inserted) it->second.first = it->second.last = now;
  return it->second;
}

void Reassembly::insert_chunk(uint32_t id, uint16_t index, uint16_t count, std::span<const uint8_t> bytes,
                              time_point now) {
  // This also turns away a count of 0, which an entry uses for "unknown".
  if (index >= count) return;
  if (!base_) base_ = id;
  uint32_t d = id - *base_;
  if (d > 0x7FFFFFFEu) return;  // before the base

  if (d < kWindow) {
    if (!highest_) {
      highest_ = id;
    } else if (after(id, *highest_)) {
      for (uint32_t gap = *highest_ + 1; gap != id; ++gap) entry_for(gap, now);
      highest_ = id;
    }
  } else {
    // An id 256 or more past the base starts the window over: with base 10, id 265 still fits and
    // 266 clears the map.
    uint64_t incomplete = 0;
    for (auto& [_, e] : map_)
      if (!e.complete()) ++incomplete;
    if (incomplete) {
      pictures_lost += incomplete;
      loss_flag_ = true;
    }
    map_.clear();
    held_ = 0;
    base_ = highest_ = id;
  }

  Entry& e = entry_for(id, now);
  if (e.count == 0) {
    e.count = count;
    e.slots.assign(count, std::nullopt);
  } else if (e.count != count) {
    return;
  }
  auto& slot = e.slots[index];
  if (slot) return;
  // A refused chunk leaves its slot empty, so a later NACK can ask for it again.
  if (held_ + bytes.size() > kMaxHeldBytes) {
    ++chunks_over_limit;
    return;
  }
  slot.emplace(bytes.begin(), bytes.end());
  e.bytes += bytes.size();
  held_ += bytes.size();
  ++e.filled;
  e.highest = std::max<int>(e.highest, index);
  e.last = now;
  if (e.last_nack) ++chunks_recovered;
}

std::vector<Bytes> Reassembly::take_ready(time_point now, uint32_t rtt_ms) {
  std::vector<Bytes> ready;
  if (!base_) return ready;
  auto wait = give_up_wait(rtt_ms);
  while (!map_.empty()) {
    auto it = map_.find(*base_);
    if (it == map_.end()) break;
    Entry& e = it->second;
    if (e.complete()) {
      Bytes joined;
      size_t total = 0;
      for (auto& s : e.slots) total += s->size();
      joined.reserve(total);
      for (auto& s : e.slots) joined.insert(joined.end(), s->begin(), s->end());
      ready.push_back(std::move(joined));
    } else {
      // Each new chunk restarts the shorter wait, so the 2 s limit ends a picture that only
      // trickles in.
      if (now - e.last < wait && now - e.first < std::chrono::seconds(2)) break;
      ++pictures_lost;
      loss_flag_ = true;
    }
    held_ -= e.bytes;
    map_.erase(it);
    // The base moves on after a give-up too, so late chunks of that picture are ignored.
    ++*base_;
  }
  return ready;
}

std::vector<Reassembly::NackList> Reassembly::nack_lists(time_point now, uint32_t rtt_ms) {
  std::vector<NackList> out;
  auto d = nack_delay(rtt_ms);
  for (auto& [id, e] : map_) {
    if (e.complete() || (e.last_nack && now - *e.last_nack < d)) continue;
    bool overdue = now - e.last >= d;
    NackList list{id, {}};
    if (e.count == 0) {
      if (!overdue) continue;
    } else {
      // Before the picture is overdue, only gaps below the highest received chunk count as
      // missing. With 0, 1 and 4 of 6 present that is 2 and 3; once overdue, 5 as well.
      uint32_t end = overdue ? e.count : uint32_t(std::max(e.highest, 0));
      for (uint32_t i = 0; i < end && list.indices.size() < kMaxNackIndices; ++i)
        if (!e.slots[i]) list.indices.push_back(uint16_t(i));
      if (list.indices.empty()) continue;
      if (!overdue && now - e.first < d) continue;
    }
    if (!e.last_nack) chunks_lost += std::max<size_t>(list.indices.size(), 1);
    e.last_nack = now;
    out.push_back(std::move(list));
  }
  nacks_sent += out.size();
  return out;
}

}  // namespace p2p
