// Sender side of the direct path: pictures recently sent, kept for resends
// (at most 300 ms old once pruned, at most 8 MiB, but always the newest one).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "net/p2p_packet.hpp"

namespace p2p {

class ResendHistory {
 public:
  using time_point = base::Clock::time_point;
  static constexpr std::chrono::milliseconds kMaxAge{300};
  static constexpr uint64_t kMaxBytes = 8'388'608;

  struct Entry {
    uint32_t picture_id = 0;
    std::vector<Bytes> packets;  // plaintext chunk packets, kind byte included
    time_point sent_at{};
    uint64_t total = 0;
  };

  // Drops entries older than 300 ms from the oldest end.
  void prune(time_point now);
  // Prunes, appends, then cuts to 8 MiB keeping at least the newest entry.
  void add(uint32_t picture_id, std::vector<Bytes> packets, time_point now);
  // Copies of the packets a Nack asks for: all when `indices` is empty, else each
  // listed index below the entry's count, in order (duplicates twice). None: not held.
  std::optional<std::vector<Bytes>> resend(uint32_t picture_id, std::span<const uint16_t> indices, time_point now);

  size_t size() const { return entries_.size(); }
  uint64_t bytes() const { return sum_; }

 private:
  std::deque<Entry> entries_;
  uint64_t sum_ = 0;
};

}  // namespace p2p
