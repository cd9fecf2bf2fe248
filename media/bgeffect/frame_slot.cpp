#include "media/bgeffect/frame_slot.hpp"

namespace bgeffect::video {

void FrameSlot::publish(std::vector<uint8_t> bytes) {
  auto pic = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  SharedPicture old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(frame_, std::move(pic));
    // Counted under the lock, so a reader never sees a picture newer than its count.
    count_.fetch_add(1);
  }
  // `old` is released outside the lock; readers holding it keep it alive.
}

std::optional<std::pair<uint64_t, SharedPicture>> FrameSlot::latest() const {
  SharedPicture pic;
  {
    std::lock_guard lk(mu_);
    if (!frame_) return std::nullopt;
    pic = frame_;
  }
  return std::pair{count_.load(), std::move(pic)};
}

std::shared_ptr<FrameSlot> make_still_slot(std::vector<uint8_t> bytes) {
  auto slot = std::make_shared<FrameSlot>();
  slot->frame_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  slot->count_.store(1);
  return slot;
}

}  // namespace bgeffect::video
