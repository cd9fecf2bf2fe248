// The slot of the newest background picture: one producer, any number of
// readers; pictures are shared, never copied, and stay valid after replacement.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bgeffect::video {

using SharedPicture = std::shared_ptr<const std::vector<uint8_t>>;

class FrameSlot {
 public:
  void publish(std::vector<uint8_t> bytes);
  // The newest picture and the publish count read after it; none before the first publish.
  std::optional<std::pair<uint64_t, SharedPicture>> latest() const;
  uint64_t count() const { return count_.load(); }

  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};

 private:
  friend std::shared_ptr<FrameSlot> make_still_slot(std::vector<uint8_t> bytes);
  mutable std::mutex mu_;
  SharedPicture frame_;
  std::atomic<uint64_t> count_{0};
};

// A slot that already holds one picture with count 1 (a still background).
std::shared_ptr<FrameSlot> make_still_slot(std::vector<uint8_t> bytes);

}  // namespace bgeffect::video
