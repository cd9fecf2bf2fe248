/*
 * Recently sent pictures wait in sending order, and sum_ tracks the bytes of all of them. Both add
 * and resend prune first, so age is judged by the time the caller passes in.
 */
#include "net/p2p_history.hpp"

namespace p2p {

void ResendHistory::prune(time_point now) {
  while (!entries_.empty() && now - entries_.front().sent_at > kMaxAge) {
    sum_ -= entries_.front().total;
    entries_.pop_front();
  }
}

void ResendHistory::add(uint32_t picture_id, std::vector<Bytes> packets, time_point now) {
  prune(now);
  uint64_t total = 0;
  for (auto& p : packets) total += p.size();
  entries_.push_back(Entry{picture_id, std::move(packets), now, total});
  sum_ += total;
  // The size check spares the entry just appended: a single 9 MiB picture stays, alone, above the
  // limit.
  while (entries_.size() > 1 && sum_ > kMaxBytes) {
    sum_ -= entries_.front().total;
    entries_.pop_front();
  }
}

std::optional<std::vector<Bytes>> ResendHistory::resend(uint32_t picture_id, std::span<const uint16_t> indices,
                                                        time_point now) {
  prune(now);
  for (auto& e : entries_) {
    if (e.picture_id != picture_id) continue;
    if (indices.empty()) return e.packets;
    std::vector<Bytes> out;
    for (uint16_t i : indices)
      if (i < e.packets.size()) out.push_back(e.packets[i]);
    return out;
  }
  return std::nullopt;
}

}  // namespace p2p
