// The quantiser of a constant-quantiser encoder held to a bit rate: a bucket (one second
// deep unless told otherwise), filled by the rate's share per picture and drained by what
// each picture cost. The quantiser climbs while the bucket runs low and falls back once
// it refills and the pictures cost less than their share. A keyframe, whose size no
// quantiser of the pictures around it predicts, is coded where the last keyframe's size
// says it fits into what the bucket holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace h264 {

// The quantiser a screen picture is coded with while the rate allows it.
inline constexpr uint32_t kBaseQp = 24;

class RateBucket {
 public:
  // `fps` 0 counts as 1; `depth_ms` 0 counts as 1. Keeps the current level (within the new
  // depth) and quantiser.
  void configure(uint64_t bits_per_second, uint32_t fps, uint32_t base_qp, uint32_t max_qp, uint32_t depth_ms = 1000);
  // For the coming picture: never above `max_qp`.
  uint32_t next_qp(bool keyframe = false) const;
  // After a picture of `bytes` coded at `qp`.
  void spent(size_t bytes, uint32_t qp, bool keyframe);
  // After a picture that is no keyframe, coded at `next_qp()`.
  void spent(size_t bytes) { spent(bytes, next_qp(), false); }

  int64_t level() const { return level_; }
  int64_t capacity() const { return capacity_; }

 private:
  int64_t level_ = 0, capacity_ = 0, credit_ = 0;
  uint32_t base_ = kBaseQp, max_ = 51, qp_ = kBaseQp;
  bool configured_ = false;
  struct Coded {
    int64_t bytes = 0;
    uint32_t qp = 0;
  };
  std::optional<Coded> last_key_;
};

}  // namespace h264
