// Pieces the picture diagnostics share: a change drawn on the real display,
// coverage of drawn rectangles by found ones, and picture conversions.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace platform {
class Overlay;
}

namespace cli_tools {

using capture::DirtyRect;

// Packed RGB of a captured frame, whatever its byte order.
std::vector<uint8_t> packed_rgb(const capture::CapturedFrame& f);

// Whether the union of `found` covers every pixel of `want`.
bool covers(const std::vector<DirtyRect>& found, const DirtyRect& want);
// Pixels of the union of `rects` (each clipped to width x height).
uint64_t union_area(const std::vector<DirtyRect>& rects, uint32_t width, uint32_t height);

// A solid rectangle shown on the display in a window of its own (override-redirect),
// so the capture sees a real change; gone with the object.
class DrawnChange {
 public:
  static Result<DrawnChange> open();
  DrawnChange(DrawnChange&&) noexcept;
  DrawnChange& operator=(DrawnChange&&) noexcept;
  ~DrawnChange();
  // Shows the rectangle (screen coordinates) in 0xRRGGBB.
  void show(const DirtyRect& screen_rect, uint32_t rgb);
  void hide();

 private:
  DrawnChange() = default;
  std::unique_ptr<platform::Overlay> overlay_;
};

}  // namespace cli_tools
