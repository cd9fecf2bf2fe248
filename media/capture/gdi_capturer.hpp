// The last-resort "gdi" backend: XGetImage of a fixed area of the root window on every call.
#pragma once

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace platform::x11 {
class Connection;
class ImageGrab;
}  // namespace platform::x11

namespace capture {

class GdiCapturer final : public Capturer {
 public:
  // The monitor at `monitor` of list_monitors(false), or the whole screen when there is none.
  static Result<std::unique_ptr<GdiCapturer>> open(unsigned monitor);
  ~GdiCapturer() override;

  GrabOutcome next_frame(uint32_t limit_ms) override;
  CapturedFrame frame() override { return CapturedFrame{pixels_, width_, height_, true}; }
  std::pair<uint32_t, uint32_t> size() override { return {width_, height_}; }
  std::pair<int32_t, int32_t> origin() override { return {x_, y_}; }
  CursorState cursor() override;
  std::string name() override { return "gdi"; }

 private:
  GdiCapturer() = default;
  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> scratch_;
  std::shared_ptr<platform::x11::Connection> conn_;
  std::unique_ptr<platform::x11::ImageGrab> grab_;
  uint32_t width_ = 0, height_ = 0;
  int32_t x_ = 0, y_ = 0;
  bool failure_logged_ = false;
};

}  // namespace capture
