// The parts of H.264 Annex-B that end-to-end media sealing needs: NAL unit
// boundaries, Exp-Golomb values and emulation prevention.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace meete2e {

struct NalUnit {
  size_t start;   // first byte of the start code (00 00 01 or 00 00 00 01)
  size_t header;  // the NAL header byte; == end when the start code ends the frame
  size_t end;     // the next start code, or the end of the frame
};

// Bytes before the first start code belong to no unit.
std::vector<NalUnit> split_nal_units(base::ByteView frame);

// Unsigned Exp-Golomb ue(v) at `bit_position` (at most 16 leading zero bits):
// the value and the bit position after it.
std::optional<std::pair<uint32_t, size_t>> read_exp_golomb(base::ByteView bytes, size_t bit_position);

// Inserts 0x03 wherever two zero bytes would be followed by 0x00..0x03.
void add_emulation_prevention(base::ByteView in, base::Bytes& out);
// Drops each 0x03 that follows two zero bytes and precedes 0x00..0x03.
base::Bytes remove_emulation_prevention(base::ByteView in);

}  // namespace meete2e
