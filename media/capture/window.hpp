// Top-level windows worth sharing, and the capture of one window ("window").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace platform::x11 {
class Connection;
}

namespace window {

using WindowHandle = uint64_t;

struct WindowEntry {
  std::string title;
  std::string process;  // executable name without extension; empty when unknown
  WindowHandle hwnd = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct Bounds {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// Windows offered for sharing, top of the stacking order first; never the program's own.
std::vector<WindowEntry> list_windows();
// None when the window is gone or has no area.
std::optional<Bounds> window_bounds(WindowHandle hwnd);
std::string process_name(uint32_t pid);
// The visible top-level windows of this process.
std::vector<WindowHandle> own_windows();
// Windows of `pid` that stay on top and carry exactly `title`.
std::vector<WindowHandle> find_topmost_by_title(uint32_t pid, const std::string& title);
// The first top-level window of `pid` that is shown or minimised, has no owner and has a title.
std::optional<WindowHandle> find_process_window(uint32_t pid);

class WindowCapturer final : public capture::Capturer {
 public:
  ~WindowCapturer() override;
  capture::GrabOutcome next_frame(uint32_t limit_ms) override;
  capture::CapturedFrame frame() override { return {pixels_, width_, height_, true}; }
  std::pair<uint32_t, uint32_t> size() override { return {width_, height_}; }
  std::pair<int32_t, int32_t> origin() override { return {x_, y_}; }
  capture::CursorState cursor() override;
  std::string name() override { return "window"; }

 private:
  friend Result<std::unique_ptr<WindowCapturer>> capture_window(WindowHandle hwnd);
  WindowCapturer() = default;
  bool make_bitmap(int32_t w, int32_t h);

  std::vector<uint8_t> pixels_;
  std::vector<uint8_t> scratch_;
  WindowHandle hwnd_ = 0;
  std::shared_ptr<platform::x11::Connection> conn_;
  uint32_t width_ = 0, height_ = 0;
  int32_t x_ = 0, y_ = 0;
};

// Errors: "the window no longer exists", "Fenster ohne Groesse".
Result<std::unique_ptr<WindowCapturer>> capture_window(WindowHandle hwnd);

}  // namespace window
