// The slot the meeting client and the meeting screens share while one
// participant controls another's PC: pending control items, and the screen
// rectangle the control refers to. The item type is the meeting client's.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace meetctl {

struct Viewport {
  int32_t x = 0, y = 0, width = 1920, height = 1080;
  bool operator==(const Viewport&) const = default;
};

template <class Item>
class ControlSlot {
 public:
  void push(Item item) {
    std::lock_guard lk(pending_mu_);
    pending_.push_back(std::move(item));
  }
  // The whole pending list; the slot is left empty.
  std::vector<Item> take() {
    std::vector<Item> out;
    std::lock_guard lk(pending_mu_);
    out.swap(pending_);
    return out;
  }
  // A rectangle without area is ignored (the lock is not taken).
  void set_viewport(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (width < 1 || height < 1) return;
    std::lock_guard lk(viewport_mu_);
    viewport_ = {x, y, width, height};
  }
  Viewport viewport() const {
    std::lock_guard lk(viewport_mu_);
    return viewport_;
  }

 private:
  std::mutex pending_mu_;
  std::vector<Item> pending_;
  mutable std::mutex viewport_mu_;
  Viewport viewport_;
};

}  // namespace meetctl
