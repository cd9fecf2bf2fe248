// Which columns of each row pair of the capture loop's NV12 mirror were written by its
// last pictures, so that a picture buffer coming back from the encoder is brought up to
// date by copying only those parts.
#pragma once

#include <cstdint>
#include <vector>

namespace hostside {

struct ColumnSpan {
  uint32_t left = 0, right = 0;  // end exclusive; empty when left >= right
  bool empty() const { return left >= right; }
  bool operator==(const ColumnSpan&) const = default;
};

class RowPairWrites {
 public:
  // `pairs` row pairs of `width` columns, none written yet.
  void reset(uint32_t pairs, uint32_t width);
  // Pair `pair` got columns [left, right) written in `generation` (never below the last one).
  void mark(uint32_t pair, uint64_t generation, uint32_t left, uint32_t right);
  void mark_all(uint64_t generation);
  // The columns of `pair` written after `held`: the last two writes are kept, and anything
  // older than them still after `held` gives the whole row.
  ColumnSpan since(uint32_t pair, uint64_t held) const;
  uint32_t pairs() const { return uint32_t(rows_.size()); }

 private:
  struct Writes {
    uint64_t last = 0, before = 0, earlier = 0;  // generations of the last three writes
    ColumnSpan last_span, before_span;
  };
  std::vector<Writes> rows_;
  uint32_t width_ = 0;
};

}  // namespace hostside
