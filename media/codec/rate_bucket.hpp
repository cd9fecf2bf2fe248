// The quantiser of a constant-quantiser encoder held to a bit rate: a bucket one second
// deep, filled by the rate's share per picture and drained by what each picture cost.
// The quantiser climbs while the bucket runs low and falls back once it refills.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h264 {

// The quantiser a screen picture is coded with while the rate allows it.
inline constexpr uint32_t kBaseQp = 24;

class RateBucket {
 public:
  // `fps` 0 counts as 1. Keeps the current level (within the new depth) and quantiser.
  void configure(uint64_t bits_per_second, uint32_t fps, uint32_t base_qp, uint32_t max_qp);
  // For the coming picture: never above `max_qp`.
  uint32_t next_qp() const;
  // After a picture of `bytes`.
  void spent(size_t bytes);

  int64_t level() const { return level_; }
  int64_t capacity() const { return capacity_; }

 private:
  int64_t level_ = 0, capacity_ = 0, credit_ = 0;
  uint32_t base_ = kBaseQp, max_ = 51, qp_ = kBaseQp;
  bool configured_ = false;
};

}  // namespace h264
