/*
 * Renumbers forwarded packets by one offset modulo 65536, fixed when the first packet comes.
 */
#include "relay/meet_forward.hpp"

namespace relay {

uint16_t shift_seq(SeqShift& s, uint64_t sender_seq, uint16_t line_next) {
  if (!s.offset) s.offset = uint16_t(line_next - uint16_t(sender_seq));
  return uint16_t(uint16_t(sender_seq) + *s.offset);
}

}  // namespace relay
