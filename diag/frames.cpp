/*
 * Converts captured frames to RGB, measures rectangle sets, and draws a solid rectangle on the
 * display for a capture to find. Rectangles are half-open: right and bottom lie just outside. Both
 * rectangle functions take one pixel row at a time and walk its spans sorted by left edge.
 */
#include "diag/frames.hpp"

#include <algorithm>

#include "platform/x11_overlay.hpp"

namespace cli_tools {

std::vector<uint8_t> packed_rgb(const capture::CapturedFrame& f) {
  std::vector<uint8_t> rgb(size_t(f.width) * f.height * 3);
  // A short pixel buffer limits the copy and the rest stays black: a 2x2 frame with 12 bytes gives
  // 3 copied pixels and one of zeros.
  size_t n = std::min(rgb.size() / 3, f.pixels.size() / 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = f.pixels.data() + i * 4;
    rgb[i * 3] = f.bgra ? p[2] : p[0];
    rgb[i * 3 + 1] = p[1];
    rgb[i * 3 + 2] = f.bgra ? p[0] : p[2];
  }
  return rgb;
}

bool covers(const std::vector<DirtyRect>& found, const DirtyRect& want) {
  if (want.right <= want.left || want.bottom <= want.top) return true;
  // Row by row: every row of the wanted rectangle must be covered by the found spans.
  for (int32_t y = want.top; y < want.bottom; ++y) {
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const auto& r : found)
      if (r.top <= y && y < r.bottom && r.right > r.left) spans.emplace_back(r.left, r.right);
    std::sort(spans.begin(), spans.end());
    int32_t reach = want.left;
    for (auto [l, r] : spans) {
      // A span starting past reach leaves a gap that no later one can fill. For 0..10, spans 0..4
      // and 4..10 move reach to 4 and then 10; with 5..10 as the second it stays at 4 and the row
      // fails.
      if (l > reach) break;
      reach = std::max(reach, r);
    }
    if (reach < want.right) return false;
  }
  return true;
}

uint64_t union_area(const std::vector<DirtyRect>& rects, uint32_t width, uint32_t height) {
  uint64_t area = 0;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<std::pair<int32_t, int32_t>> spans;
    for (const auto& r : rects) {
      if (r.top > int32_t(y) || int32_t(y) >= r.bottom) continue;
      int32_t l = std::max(r.left, 0), rr = std::min(r.right, int32_t(width));
      if (rr > l) spans.emplace_back(l, rr);
    }
    std::sort(spans.begin(), spans.end());
    int32_t end = 0;
    for (auto [l, r] : spans) {
      // Cuts off what earlier spans have counted: 0..5 and 3..8 add 5 and then 3, so 8 pixels.
      l = std::max(l, end);
      if (r > l) {
        area += uint64_t(r - l);
        end = r;
      }
    }
  }
  return area;
}

Result<DrawnChange> DrawnChange::open() {
  auto o = platform::Overlay::create("ondara-diag", "Ondara diagnostics");
  if (!o) return base::fail(o.error());
  DrawnChange d;
  d.overlay_ = std::move(*o);
  return d;
}

// Defaulted here because the header only declares Overlay, and unique_ptr needs the complete type
// to delete it.
DrawnChange::DrawnChange(DrawnChange&&) noexcept = default;
DrawnChange& DrawnChange::operator=(DrawnChange&&) noexcept = default;
DrawnChange::~DrawnChange() = default;

void DrawnChange::show(const DirtyRect& r, uint32_t rgb) {
  platform::OverlayRect box{r.left, r.top, r.right - r.left, r.bottom - r.top};
  overlay_->place(box);
  (void)overlay_->events(30);  // the map and its expose
  // The fill is relative to the window, so it starts at 0,0. A colour of 0xff8000 splits into 255,
  // 128 and 0.
  overlay_->fill({0, 0, box.w, box.h}, platform::Rgb{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)});
  overlay_->present();
  (void)overlay_->events(0);
}

void DrawnChange::hide() { overlay_->hide(); }

}  // namespace cli_tools
