/*
 * Writes and reads H.264 payloads bit by bit, most significant bit first. The writer collects bits
 * in an accumulator and moves whole bytes to its output, while the reader tracks a bit position
 * and a lasting failure flag.
 */
#include "media/codec/h264_bits.hpp"

#include <bit>

#include "security/h264_units.hpp"

namespace h264 {

void append_nal(std::vector<uint8_t>& out, uint8_t header, std::span<const uint8_t> rbsp) {
  out.reserve(out.size() + rbsp.size() + rbsp.size() / 64 + 5);
  out.insert(out.end(), {0, 0, 0, 1, header});
  meete2e::add_emulation_prevention(rbsp, out);
}

void BitWriter::flush() {
  while (fill_ >= 8) {
    fill_ -= 8;
    out_.push_back(uint8_t(acc_ >> fill_));
  }
}

// For v = 4, x is 5 and len 3, giving 00101. Codes with len above 16 exceed the 32 bits one put
// takes, hence two calls.
void BitWriter::ue(uint32_t v) {
  const uint64_t x = uint64_t(v) + 1;
  const uint32_t len = uint32_t(std::bit_width(x));  // code: len-1 zeros, then x in len bits
  if (len <= 16) {
    put(2 * len - 1, uint32_t(x));
  } else {
    put(len - 1, 0);
    put(len, uint32_t(x));
  }
}

// Maps 1, -1, 2, -2 to 1, 2, 3, 4.
void BitWriter::se(int32_t v) { ue(v > 0 ? uint32_t(2 * int64_t(v) - 1) : uint32_t(-2 * int64_t(v))); }

void BitWriter::trailing() {
  put(1, 1);
  if (fill_ % 8) put(8 - fill_ % 8, 0);
  flush();
}

void BitWriter::bytes(std::span<const uint8_t> b) {
  // Pending bytes must go out first to keep the order.
  flush();
  out_.insert(out_.end(), b.begin(), b.end());
}

uint32_t BitReader::u(uint32_t bits) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < bits; ++i) {
    uint32_t bit = 0;
    if (pos_ < size_bits()) bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    else failed_ = true;
    ++pos_;
    v = (v << 1) | bit;
  }
  return v;
}

uint32_t BitReader::ue() {
  uint32_t zeros = 0;
  while (u(1) == 0) {
    // Reads past the end give zeros, so without the failure test this loop would run on to the
    // limit.
    if (failed_ || ++zeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  if (zeros == 0) return 0;
  return uint32_t((uint64_t{1} << zeros) - 1 + u(zeros));
}

int32_t BitReader::se() {
  const uint32_t k = ue();
  return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

void copy_bits(BitWriter& w, std::span<const uint8_t> src, uint64_t from, uint64_t to) {
  // Bit by bit up to a byte of the source, then a byte at a time.
  while (from < to && (from & 7)) {
    w.put(1, (src[from >> 3] >> (7 - (from & 7))) & 1);
    ++from;
  }
  // The source is now at a byte boundary, but the writer may not be; only when both are can whole
  // bytes be appended directly.
  if (w.aligned()) {
    const uint64_t whole = (to - from) / 8;
    w.bytes(src.subspan(size_t(from / 8), size_t(whole)));
    from += whole * 8;
  } else {
    while (from + 8 <= to) {
      w.put(8, src[from >> 3]);
      from += 8;
    }
  }
  while (from < to) {
    w.put(1, (src[from >> 3] >> (7 - (from & 7))) & 1);
    ++from;
  }
}

bool stop_bit(std::span<const uint8_t> rbsp, uint64_t& pos) {
  for (size_t i = rbsp.size(); i-- > 0;) {
    if (rbsp[i] == 0) continue;
    // Trailing zeros count from the low end, positions from the high end: 0x50 at index 2 gives 16
    // + 7 - 4 = 19.
    pos = uint64_t(i) * 8 + 7 - uint64_t(std::countr_zero(rbsp[i]));
    return true;
  }
  return false;
}

}  // namespace h264
