/*
 * Finds NAL units in an Annex-B frame, reads Exp-Golomb numbers and converts payloads between raw
 * and escaped form. Units are offsets into the caller's frame, not copies.
 */
#include "security/h264_units.hpp"

namespace meete2e {

std::vector<NalUnit> split_nal_units(base::ByteView f) {
  std::vector<NalUnit> units;
  size_t n = f.size();
  for (size_t i = 0; i + 3 <= n; ++i) {
    if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
    size_t start = i;
    // A zero before 00 00 01 makes it the four-byte form, unless it is the previous header.
    size_t floor = units.empty() ? 0 : units.back().header + 1;
    // In 00 00 01 65 00 00 00 01 41 the second match is at 5 and the zero at 4 joins it, giving
    // {0, 3, 4} and {4, 8, 9}.
    if (i > floor && f[i - 1] == 0) start = i - 1;
    if (!units.empty()) units.back().end = start;
    units.push_back({start, i + 3, n});
    i += 2;
  }
  return units;
}

std::optional<std::pair<uint32_t, size_t>> read_exp_golomb(base::ByteView b, size_t pos) {
  auto bit = [&](size_t p) -> int { return (b[p / 8] >> (7 - p % 8)) & 1; };
  size_t total = b.size() * 8;
  int zeros = 0;
  while (true) {
    if (pos >= total) return std::nullopt;
    if (bit(pos)) break;
    if (++zeros > 16) return std::nullopt;
    ++pos;
  }
  ++pos;  // the 1 bit
  if (pos + size_t(zeros) > total) return std::nullopt;
  uint32_t rest = 0;
  for (int k = 0; k < zeros; ++k) rest = (rest << 1) | uint32_t(bit(pos++));
  // Bits 00101: two zeros, then the 1, then rest 01, so 3 + 1 = 4.
  return std::pair<uint32_t, size_t>{(uint32_t(1) << zeros) - 1 + rest, pos};
}

void add_emulation_prevention(base::ByteView in, base::Bytes& out) {
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      // Restarting the count turns 00 00 00 00 into 00 00 03 00 00.
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
}

base::Bytes remove_emulation_prevention(base::ByteView in) {
  base::Bytes out;
  out.reserve(in.size());
  int zeros = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    uint8_t b = in[i];
    if (zeros >= 2 && b == 3 && i + 1 < in.size() && in[i + 1] <= 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace meete2e
