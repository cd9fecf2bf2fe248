// A camera's newest picture and the slot it waits in until a consumer takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace meetcam {

struct CameraPicture {
  std::vector<uint8_t> data;  // packed NV12, width x height
  std::chrono::steady_clock::time_point at;
  uint32_t width = 0, height = 0;
};

class PictureSlot {
 public:
  // Replaces a picture no consumer has taken yet.
  void put(CameraPicture p) {
    std::optional<CameraPicture> old;
    std::lock_guard lk(mu_);
    old = std::exchange(picture_, std::move(p));
  }
  // Moves the picture out and leaves the slot empty.
  std::optional<CameraPicture> take() {
    std::lock_guard lk(mu_);
    return std::exchange(picture_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<CameraPicture> picture_;
};

}  // namespace meetcam
