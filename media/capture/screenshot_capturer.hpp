// The "screenshot" backend: a whole-monitor RGBA grab (MIT-SHM) on every call.
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "media/capture/backend.hpp"
#include "media/capture/capturer.hpp"

namespace platform::x11 {
class Connection;
class ImageGrab;
}  // namespace platform::x11

namespace capture {

class ScreenshotCapturer final : public Capturer {
 public:
  static std::expected<std::unique_ptr<ScreenshotCapturer>, ScreenshotFailure> open(unsigned monitor);
  ~ScreenshotCapturer() override;

  GrabOutcome next_frame(uint32_t limit_ms) override;
  CapturedFrame frame() override { return CapturedFrame{pixels_, width_, height_, false}; }
  std::pair<uint32_t, uint32_t> size() override { return {width_, height_}; }
  std::pair<int32_t, int32_t> origin() override { return {x_, y_}; }
  CursorState cursor() override { return {}; }
  std::string name() override { return "screenshot"; }

 private:
  ScreenshotCapturer() = default;
  std::vector<uint8_t> pixels_;
  size_t index_ = 0;  // position in the enumeration order
  std::string monitor_name_;  // the same position may name another monitor after an unplug
  int32_t x_ = 0, y_ = 0;
  uint32_t width_ = 0, height_ = 0;
  std::shared_ptr<platform::x11::Connection> conn_;
  std::unique_ptr<platform::x11::ImageGrab> grab_;
};

}  // namespace capture
