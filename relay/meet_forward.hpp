// Sequence numbers of one forwarded voice stream. The relay sends each forward on a line
// of its own peer, so the numbers must be the receiving line's; they keep the sender's
// order and gaps (one offset per forward), so the receiver can put packets that the
// path between sender and relay reordered back in place and tell losses apart.
#pragma once

#include <cstdint>
#include <optional>

namespace relay {

struct SeqShift {
  std::optional<uint16_t> offset;  // added to the sender's number; none before the first packet
};

// The number to send a packet under: `sender_seq` is the sender's (extended) number,
// `line_next` the receiving line's next unused number, which the first packet takes.
uint16_t shift_seq(SeqShift& s, uint64_t sender_seq, uint16_t line_next);

}  // namespace relay
