// Bit-level pieces of an H.264 stream: Exp-Golomb bit readers/writers over the raw byte
// sequence payload of a NAL unit (splitting and emulation prevention: security/h264_units).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace h264 {

// Appends a start code, the header byte and the escaped payload.
void append_nal(std::vector<uint8_t>& out, uint8_t header, std::span<const uint8_t> rbsp);

class BitWriter {
 public:
  // `bits` of `value` (at most 32), most significant first. Inline: a macroblock's
  // residual takes hundreds of these.
  void put(uint32_t bits, uint32_t value) {
    acc_ = (acc_ << bits) | (uint64_t(value) & ((uint64_t{1} << bits) - 1));
    fill_ += bits;
    if (fill_ >= 32) {
      fill_ -= 32;
      const uint32_t v = uint32_t(acc_ >> fill_);
      const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
      out_.insert(out_.end(), b, b + 4);
    }
  }
  void ue(uint32_t v);
  void se(int32_t v);
  // The stop bit and zero bits up to the next byte.
  void trailing();
  // Whole bytes; the writer must be byte-aligned.
  void bytes(std::span<const uint8_t> b);
  bool aligned() const { return fill_ % 8 == 0; }
  uint64_t bit_count() const { return out_.size() * 8 + fill_; }
  // The bytes written; call once the writer is aligned.
  std::vector<uint8_t>& data() {
    flush();
    return out_;
  }
  void clear() {
    out_.clear();
    acc_ = 0;
    fill_ = 0;
  }

 private:
  // Moves the whole pending bytes to out_.
  void flush();

  std::vector<uint8_t> out_;
  uint64_t acc_ = 0;   // pending bits in the low fill_ bits (above them: bits already out)
  uint32_t fill_ = 0;  // number of pending bits (< 32 between calls)
};

// Reads a payload; past its end every read gives zeros and marks the reader failed.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> rbsp) : data_(rbsp) {}
  uint32_t u(uint32_t bits);
  uint32_t ue();
  int32_t se();
  uint64_t pos() const { return pos_; }
  uint64_t size_bits() const { return uint64_t(data_.size()) * 8; }
  bool failed() const { return failed_; }

 private:
  std::span<const uint8_t> data_;
  uint64_t pos_ = 0;
  bool failed_ = false;
};

// Copies the bits [from, to) of `src` to the writer.
void copy_bits(BitWriter& w, std::span<const uint8_t> src, uint64_t from, uint64_t to);

// The position of the stop bit (the last one bit) of a payload; none in an all-zero one.
bool stop_bit(std::span<const uint8_t> rbsp, uint64_t& pos);

}  // namespace h264
