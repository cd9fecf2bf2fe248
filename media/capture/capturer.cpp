/*
 * Gives the capture backends a pointer query over X, zeroed frame buffers of bounded size, and
 * rectangles cut to the picture.
 */
#include "media/capture/capturer.hpp"

#include <algorithm>
#include <new>

#include "media/capture/x_connection.hpp"
#include "platform/x11_capture.hpp"

namespace capture {

std::optional<CursorState> cursor_state() {
  auto c = x_connection();
  if (!c) return std::nullopt;
  auto p = platform::x11::query_pointer(*c);
  if (!p) return std::nullopt;
  return CursorState{p->x, p->y, p->visible};
}

bool alloc_frame(std::vector<uint8_t>& buf, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxFrameSide || height > kMaxFrameSide) return false;
  try {
    // Built aside and swapped in, so a failed allocation leaves the caller's buffer as it was. The
    // product is taken in size_t because 32768 x 32768 x 4 is 2^32, one more than uint32_t holds.
    std::vector<uint8_t> fresh(size_t(width) * height * 4, 0);
    buf.swap(fresh);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::optional<DirtyRect> clip_rect(uint32_t width, uint32_t height, DirtyRect r) {
  auto clamp = [](int32_t v, uint32_t hi) { return int32_t(std::clamp<int64_t>(v, 0, hi)); };
  DirtyRect c{clamp(r.left, width), clamp(r.top, height), clamp(r.right, width), clamp(r.bottom, height)};
  // At width 1920, columns 1900 to 2000 become 1900 to 1920, while a rectangle starting at 1920
  // has no width left.
  if (c.left < c.right && c.top < c.bottom) return c;
  return std::nullopt;
}

}  // namespace capture
