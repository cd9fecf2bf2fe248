// Receiver side of the direct path: puts chunks together into pictures, hands
// them on strictly in id order, gives up pictures that do not complete in time
// and lists the chunks to ask for again. Owned by the receive task alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "net/p2p_packet.hpp"

namespace p2p {

class Reassembly {
 public:
  using time_point = base::Clock::time_point;
  static constexpr uint32_t kWindow = 256;
  // Bytes held for incomplete pictures at most: a peer cannot make the receiver hold the
  // whole window of 4096-chunk pictures (about 1.2 GB); chunks beyond it are ignored.
  static constexpr size_t kMaxHeldBytes = 64u << 20;

  struct NackList {
    uint32_t picture_id;
    std::vector<uint16_t> indices;  // empty: the whole picture
  };

  void insert_chunk(uint32_t id, uint16_t index, uint16_t count, std::span<const uint8_t> bytes, time_point now);
  // Complete pictures from the base on, oldest first; gives up the base when it waited too long.
  std::vector<Bytes> take_ready(time_point now, uint32_t rtt_ms);
  std::vector<NackList> nack_lists(time_point now, uint32_t rtt_ms);

  // Wait before an incomplete picture is given up: min(max(4 rtt, 50), 350) + 150 ms.
  static std::chrono::milliseconds give_up_wait(uint32_t rtt_ms);
  // Delay between NACKs of one picture: max(2 rtt, 20) + 20 ms.
  static std::chrono::milliseconds nack_delay(uint32_t rtt_ms);

  // Reads and clears the loss flag.
  bool take_loss_flag() {
    bool f = loss_flag_;
    loss_flag_ = false;
    return f;
  }

  uint64_t chunks_lost = 0;
  uint64_t chunks_recovered = 0;
  uint64_t nacks_sent = 0;
  uint64_t pictures_lost = 0;

  size_t entries() const { return map_.size(); }
  size_t held_bytes() const { return held_; }
  uint64_t chunks_over_limit = 0;
  std::optional<uint32_t> base() const { return base_; }

 private:
  struct Entry {
    uint32_t count = 0;  // 0 while unknown
    std::vector<std::optional<Bytes>> slots;
    time_point first{}, last{};
    std::optional<time_point> last_nack;
    uint32_t filled = 0;
    int highest = -1;  // highest chunk index received
    size_t bytes = 0;  // bytes in the filled slots
    bool complete() const { return count != 0 && filled == count; }
  };
  Entry& entry_for(uint32_t id, time_point now);

  std::optional<uint32_t> base_;
  std::optional<uint32_t> highest_;
  std::map<uint32_t, Entry> map_;  // by picture id
  size_t held_ = 0;                // bytes in the slots of all entries
  bool loss_flag_ = false;
};

}  // namespace p2p
