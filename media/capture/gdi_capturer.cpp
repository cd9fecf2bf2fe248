/*
 * Grabs one fixed rectangle of the root window anew on each call. Opening picks the rectangle,
 * sets up two buffers of equal size and probes the server once. After that next_frame fills the
 * scratch buffer and swaps it in only on success, so frame() keeps showing the last good picture.
 * The area is not looked up again later, so a changed monitor layout needs a new capturer.
 */
#include "media/capture/gdi_capturer.hpp"

#include "app/logs.hpp"
#include "media/capture/monitors.hpp"
#include "platform/x11_capture.hpp"

namespace capture {

namespace x11 = platform::x11;

Result<std::unique_ptr<GdiCapturer>> GdiCapturer::open(unsigned monitor) {
  auto conn = x11::Connection::open();
  if (!conn) return base::fail("could not get a screen DC: " + conn.error().text());
  std::unique_ptr<GdiCapturer> c(new GdiCapturer());
  auto list = list_monitors(false);
  // A monitor with zero width or height counts as absent too, since it would give an empty grab
  // area.
  if (monitor < list.size() && list[monitor].width && list[monitor].height) {
    const auto& m = list[monitor];
    c->x_ = m.x;
    c->y_ = m.y;
    c->width_ = m.width;
    c->height_ = m.height;
  } else {
    // The origin stays 0,0 here, and a root size of 0 becomes 1, so the area is never empty.
    auto [w, h] = (*conn)->root_size();
    c->width_ = w < 2 ? 1 : w;
    c->height_ = h < 2 ? 1 : h;
  }
  // The false stands where the screenshot backend passes has_shm: this backend does without shared
  // memory even if the server offers it.
  auto grab = x11::ImageGrab::open(*conn, false);
  if (!grab) return base::fail(grab.error());
  c->conn_ = std::move(*conn);
  c->grab_ = std::move(*grab);
  if (!alloc_frame(c->pixels_, c->width_, c->height_) || !alloc_frame(c->scratch_, c->width_, c->height_))
    return base::fail("no memory for a " + std::to_string(c->width_) + "x" + std::to_string(c->height_) + " picture");
  // Probe once, so that an area the server refuses fails here and not on the first grab.
  if (auto st = c->grab_->grab(c->x_, c->y_, c->width_, c->height_, c->scratch_.data(), c->scratch_.size(), true);
      !st)
    return base::fail("XGetImage geht nicht (" + st.error().text() + ")");
  main::capture_log("gdi: Quelle XGetImage(root), " + std::to_string(c->width_) + "x" + std::to_string(c->height_) +
                    " bei " + std::to_string(c->x_) + "," + std::to_string(c->y_));
  return c;
}

GdiCapturer::~GdiCapturer() = default;

GrabOutcome GdiCapturer::next_frame(uint32_t) {
  auto st = grab_->grab(x_, y_, width_, height_, scratch_.data(), scratch_.size(), true);
  if (!st) {
    // Logged once per capturer, as a caller may keep calling; the flag is not cleared by a later
    // good grab.
    if (!failure_logged_) {
      failure_logged_ = true;
      main::capture_log("gdi: XGetImage fehlgeschlagen (" + st.error().text() + ")");
    }
    return GrabOutcome::Lost;
  }
  // The grab goes to a scratch buffer so that a failed one leaves the last picture intact.
  pixels_.swap(scratch_);
  return GrabOutcome::NewFrame;
}

CursorState GdiCapturer::cursor() {
  if (auto c = cursor_state()) return *c;
  return {};
}

}  // namespace capture
