/*
 * Grabs one whole monitor per call and looks the monitor list up again each time, so size changes
 * and unplugged neighbours are noticed. Opening turns the sorted monitor index into an enumeration
 * position, and next_frame then keeps to that monitor by name. Opening counts as successful only
 * once a first picture has arrived.
 */
#include "media/capture/screenshot_capturer.hpp"

#include <algorithm>

#include "media/capture/monitors.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_monitors.hpp"

namespace capture {

namespace x11 = platform::x11;

std::expected<std::unique_ptr<ScreenshotCapturer>, ScreenshotFailure> ScreenshotCapturer::open(unsigned monitor) {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(ScreenshotFailure::NotAvailable);
  auto mons = x11::list_monitors(**conn);
  if (!mons || mons->empty()) return std::unexpected(ScreenshotFailure::NotAvailable);
  auto order = sorted_order(*mons);
  std::unique_ptr<ScreenshotCapturer> c(new ScreenshotCapturer());
  // An index past the end takes the last monitor in sorted order: 5 with two monitors gives
  // order[1]. The stored value is a position in the enumeration, which is what next_frame indexes
  // with.
  c->index_ = order[std::min<size_t>(monitor, order.size() - 1)];
  const auto& m = (*mons)[c->index_];
  // These sizes stand only until the first grab below, which either stores the real ones or makes
  // open fail.
  c->width_ = m.width ? m.width : 1920;
  c->height_ = m.height ? m.height : 1080;
  c->x_ = m.x;
  c->y_ = m.y;
  c->monitor_name_ = m.name;
  auto grab = x11::ImageGrab::open(*conn, (*conn)->has_shm);
  if (!grab) return std::unexpected(ScreenshotFailure::NotAvailable);
  c->conn_ = std::move(*conn);
  c->grab_ = std::move(*grab);
  // The connection and the grabber must be in place before this call, since next_frame uses both.
  if (c->next_frame(0) != GrabOutcome::NewFrame || c->pixels_.empty())
    return std::unexpected(ScreenshotFailure::NoFrames);
  return c;
}

ScreenshotCapturer::~ScreenshotCapturer() = default;

GrabOutcome ScreenshotCapturer::next_frame(uint32_t) {
  auto mons = x11::list_monitors(*conn_);
  if (!mons || index_ >= mons->size()) return GrabOutcome::Lost;
  // A monitor without a name can only be followed by its position.
  if (!monitor_name_.empty() && (*mons)[index_].name != monitor_name_) {
    // Monitors before ours went away: follow ours by name, or report it gone.
    auto it = std::find_if(mons->begin(), mons->end(), [&](const auto& m) { return m.name == monitor_name_; });
    if (it == mons->end()) return GrabOutcome::Lost;
    index_ = size_t(it - mons->begin());
  }
  const auto& m = (*mons)[index_];
  if (m.width == 0 || m.height == 0) return GrabOutcome::Lost;
  // A separate buffer, so that a failed grab leaves pixels_, width_ and height_ as they were and
  // still matching each other.
  std::vector<uint8_t> picture;
  if (!alloc_frame(picture, m.width, m.height)) return GrabOutcome::Lost;
  if (!grab_->grab(m.x, m.y, m.width, m.height, picture.data(), picture.size(), false)) return GrabOutcome::Lost;
  pixels_ = std::move(picture);
  width_ = m.width;
  height_ = m.height;
  return GrabOutcome::NewFrame;
}

}  // namespace capture
