// A scrolled page between two pictures of a screen: how far its content moved up or down,
// and which macroblocks that move explains to the byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/codec/h264_sparse.hpp"

namespace h264 {

class ShiftFinder {
 public:
  // Rows the content moved up from `before` to `now` (luma planes of width x height, rows
  // of `width` bytes): row y of `now` is row y + shift of `before`, |shift| <= max_shift.
  // 0 when no such move is seen. Keeps what it read of `now` for the next call.
  int32_t find(const uint8_t* before, const uint8_t* now, uint32_t width, uint32_t height, int32_t max_shift);
  // The next call's `before` is not this call's `now`.
  void forget() { have_ = false; }

 private:
  static constexpr uint32_t kStripes = 8;  // a fixed column (a scroll bar, a panel) spoils only its own
  void hash_rows(const uint8_t* plane, uint32_t width, uint32_t height, std::vector<uint64_t>& out) const;

  std::vector<uint64_t> before_, now_;  // per stripe, per row
  uint32_t width_ = 0, height_ = 0;
  bool have_ = false;  // before_ holds the hashes of the last call's `now`
  struct Slot {
    uint64_t hash;
    int32_t row;  // -1: empty, -2: more than one row
  };
  std::vector<Slot> table_;
  std::vector<uint32_t> votes_;
};

// Per macroblock: Keep where `unchanged` marks it; Moved where `now` is `before` from
// `shift` rows further down to the byte (NV12 of width x height; chroma as the decoder's
// half-row mean for an odd shift) and within the picture; Code elsewhere. Returns how many
// are Code.
size_t plan_moves(const uint8_t* before, const uint8_t* now, uint32_t width, uint32_t height, int32_t shift,
                  std::span<const uint8_t> unchanged, std::vector<MovePlan>& plan);

}  // namespace h264
