/*
 * Captures one monitor through an X connection and a Duplication on it, with a CPU copy of the
 * picture that is brought up to date only on demand. next_frame checks the monitor layout, waits
 * for a change, refreshes the pointer and then grabs the damaged rectangles or the whole area into
 * the duplication's picture. The grabbed columns are noted per row in behind_, and frame() copies
 * just those into pixels_. When the wait fails or the layout changes, rebuild replaces the
 * duplication and clears have_picture_, so that the next grab is a full one.
 */
#include "media/capture/dxgi_capturer.hpp"

#include <algorithm>
#include <chrono>

#include "app/logs.hpp"
#include "media/capture/backend.hpp"
#include "media/capture/x_connection.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_monitors.hpp"

namespace capture {

namespace x11 = platform::x11;

// Settles which output a monitor number means: the primary first, then from left to right, then
// from top to bottom. A primary at x 1920 gets index 0 and its neighbour at x 0 gets index 1.
void order_outputs(std::vector<DxgiOutput>& outputs) {
  std::stable_sort(outputs.begin(), outputs.end(), [](const DxgiOutput& a, const DxgiOutput& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.left != b.left) return a.left < b.left;
    return a.top < b.top;
  });
}

Result<std::vector<DxgiOutput>> dxgi_outputs() {
  auto c = x_connection();
  if (!c) return base::fail("no X display");
  auto mons = x11::list_monitors(*c);
  if (!mons) return std::unexpected(mons.error());
  std::vector<DxgiOutput> out;
  for (size_t i = 0; i < mons->size(); ++i) {
    const auto& m = (*mons)[i];
    if (m.width == 0 || m.height == 0) continue;  // not attached to the desktop
    DxgiOutput o;
    o.name = m.name.empty() ? "monitor-" + std::to_string(i) : m.name;
    o.left = m.x;
    o.top = m.y;
    o.right = int32_t(int64_t(m.x) + m.width);
    o.bottom = int32_t(int64_t(m.y) + m.height);
    o.primary = m.primary;
    out.push_back(std::move(o));
  }
  // An empty list is reported as an error, so callers can compute size() - 1 without wrapping.
  if (out.empty()) return base::fail("kein angeschlossener Ausgang");
  // The primary is RandR's; a display without one takes the monitor at the root's origin.
  if (std::none_of(out.begin(), out.end(), [](const DxgiOutput& o) { return o.primary; })) {
    for (auto& o : out) {
      if (o.left == 0 && o.top == 0) {
        o.primary = true;
        break;
      }
    }
  }
  order_outputs(out);
  return out;
}

Result<std::shared_ptr<x11::Connection>> dxgi_device() {
  auto c = x11::Connection::open();
  if (!c) return base::context(std::move(c), "XOpenDisplay");
  return c;
}

// None makes next_frame grab the whole area: there was no damage report or an empty one, no
// earlier picture to patch, or more than kMaxPartialRects rectangles. A list emptied by clipping
// is still returned, and then nothing is grabbed, as the changes all lay outside the picture.
std::optional<std::vector<DirtyRect>> usable_damage(const std::optional<std::vector<DirtyRect>>& dirty,
                                                     bool have_picture, uint32_t width, uint32_t height) {
  if (!dirty || !have_picture || dirty->empty() || dirty->size() > kMaxPartialRects) return std::nullopt;
  std::vector<DirtyRect> out;
  for (const auto& r : *dirty)
    if (auto c = clip_rect(width, height, r)) out.push_back(*c);
  return out;
}

Result<std::unique_ptr<DxgiCapturer>> DxgiCapturer::open(unsigned monitor) {
  auto outs = dxgi_outputs();
  if (!outs) return std::unexpected(outs.error());
  // A number past the end falls back to the last output: monitor 5 with two outputs gives index 1.
  size_t index = std::min<size_t>(monitor, outs->size() - 1);
  const DxgiOutput& o = (*outs)[index];
  auto dev = dxgi_device();
  if (!dev) return std::unexpected(dev.error());
  uint32_t w = uint32_t(std::max(o.right - o.left, 1)), h = uint32_t(std::max(o.bottom - o.top, 1));
  auto dup = x11::Duplication::open(*dev, o.left, o.top, w, h);
  if (!dup) return base::fail("DuplicateOutput: " + dup.error().text());
  main::capture_log("dxgi ready [" + std::to_string(index) + "] " + o.name + " " + std::to_string(w) + "x" +
                    std::to_string(h) + " at " + std::to_string(o.left) + "," + std::to_string(o.top));
  std::unique_ptr<DxgiCapturer> c(new DxgiCapturer());
  c->device_ = std::move(*dev);
  c->duplication_ = std::move(*dup);
  // The requested number is kept, not the clamped index, so rebuild can pick that output once it
  // exists.
  c->monitor_ = monitor;
  c->origin_x_ = o.left;
  c->origin_y_ = o.top;
  c->width_ = w;
  c->height_ = h;
  if (!alloc_frame(c->pixels_, w, h))
    return base::fail("no memory for a " + std::to_string(w) + "x" + std::to_string(h) + " picture");
  c->gpu_allowed_ = !env_switch("VN_NOGPU");
  return c;
}

DxgiCapturer::~DxgiCapturer() = default;

CapturedFrame DxgiCapturer::frame() {
  catch_up();
  return CapturedFrame{pixels_, width_, height_, true};
}

// Saves the copy into pixels_ while the duplication's own picture has the current size. The rows
// stay marked in behind_ until frame() needs them.
CapturedFrame DxgiCapturer::raw_frame() {
  if (duplication_ && duplication_->width() == width_ && duplication_->height() == height_)
    if (auto p = duplication_->picture(); !p.empty()) return CapturedFrame{p, width_, height_, true};
  return frame();
}

void DxgiCapturer::behind_by(const DirtyRect& r) {
  if (behind_.size() != height_) behind_.assign(height_, {0, 0});
  const int32_t t = std::max(r.top, 0), b = std::min(r.bottom, int32_t(height_));
  const int32_t l = std::max(r.left, 0), rr = std::min(r.right, int32_t(width_));
  if (t >= b || l >= rr) return;
  for (int32_t y = t; y < b; ++y) {
    auto& row = behind_[size_t(y)];
    // A row holds a single span, widened to cover old and new: (10, 20) joined with (50, 60)
    // becomes (10, 60). An empty span is replaced instead, since its 0 would drag the left edge to
    // column 0.
    row = row.first < row.second ? std::pair{std::min(row.first, l), std::max(row.second, rr)} : std::pair{l, rr};
  }
  any_behind_ = true;
}

void DxgiCapturer::catch_up() {
  if (!any_behind_ || !duplication_) return;
  any_behind_ = false;
  // Runs of rows behind by the same columns, one copy each.
  for (size_t y = 0; y < behind_.size();) {
    const auto span = behind_[y];
    size_t end = y + 1;
    while (end < behind_.size() && behind_[end] == span) ++end;
    // If rows 5 to 9 all hold (10, 60), they become one copy with left 10, top 5, right 60, bottom
    // 10. A run of (0, 0) has nothing to copy.
    if (span.first < span.second)
      (void)duplication_->copy_out({span.first, int32_t(y), span.second, int32_t(end)}, pixels_.data(), pixels_.size());
    y = end;
  }
  std::fill(behind_.begin(), behind_.end(), std::pair<int32_t, int32_t>{0, 0});
}

bool DxgiCapturer::layout_changed() {
  // A monitor change has no RandR event, but the server configures the root for it: the
  // layout is asked for then, and otherwise only now and then, in case that went unseen (on
  // every grab it was two round trips to the display, most of an idle grab's cost).
  const auto now = std::chrono::steady_clock::now();
  const bool hinted = duplication_ && duplication_->take_layout_hint();
  if (!hinted && now - layout_checked_ < kLayoutEvery) return false;
  layout_checked_ = now;
  auto outs = dxgi_outputs();
  // A failed query counts as no change, so the current duplication stays in use.
  if (!outs) return false;
  const DxgiOutput& o = (*outs)[std::min<size_t>(monitor_, outs->size() - 1)];
  if (o.left == origin_x_ && o.top == origin_y_ && uint32_t(o.right - o.left) == width_ &&
      uint32_t(o.bottom - o.top) == height_)
    return false;
  main::capture_log("AcquireNextFrame: the monitor layout changed");
  return true;
}

GrabOutcome DxgiCapturer::next_frame(uint32_t limit_ms) {
  // rebuild may fail after it has dropped the old duplication; later calls then try again from
  // here.
  if (!duplication_) return rebuild();
  pointer_fresh_ = false;
  if (layout_changed()) return rebuild();
  // Without motion reports a long wait would leave the pointer where it was: it is asked
  // for after each grab, so grabs keep to the loop's usual pace.
  constexpr uint32_t kPointerPaceMs = 16;
  if (!duplication_->reports_motion()) limit_ms = std::min(limit_ms, kPointerPaceMs);
  auto got = duplication_->acquire(limit_ms);
  if (got.wait == x11::Duplication::Wait::Failed) {
    main::capture_log("AcquireNextFrame: " + got.error);
    return rebuild();
  }
  // At most one pointer query per grab, none while it stays put; cursor() hands out the
  // last one until the next grab.
  if (!duplication_->pointer_moved() && have_pointer_) {
    pointer_fresh_ = true;
  } else if (auto p = x11::query_pointer(*device_)) {
    pointer_x_ = p->x;
    pointer_y_ = p->y;
    pointer_visible_ = p->visible;
    pointer_fresh_ = have_pointer_ = true;
  } else {
    // Forces a new query after the next grab, even if the pointer has not moved by then.
    have_pointer_ = false;
  }
  // The layout is checked a second time because it may have changed during the wait.
  if (got.wait == x11::Duplication::Wait::Timeout) return layout_changed() ? rebuild() : GrabOutcome::Unchanged;
  std::optional<std::vector<DirtyRect>> dirty;
  if (got.dirty) {
    dirty.emplace();
    for (const auto& r : *got.dirty) dirty->push_back({r.left, r.top, r.right, r.bottom});
  }
  damage_ = usable_damage(dirty, have_picture_, width_, height_);
  if (damage_) {
    for (const auto& r : *damage_) {
      // Marks the rows whose copy in pixels_ is now out of date, for catch_up to fetch later.
      behind_by(r);
      if (!duplication_->grab_rect({r.left, r.top, r.right, r.bottom})) return GrabOutcome::Lost;
    }
  } else {
    behind_by({0, 0, int32_t(width_), int32_t(height_)});
    if (!duplication_->grab_all()) return GrabOutcome::Lost;
  }
  have_picture_ = true;
  return GrabOutcome::NewFrame;
}

GrabOutcome DxgiCapturer::rebuild() {
  auto outs = dxgi_outputs();
  if (!outs) return GrabOutcome::Lost;
  const DxgiOutput& o = (*outs)[std::min<size_t>(monitor_, outs->size() - 1)];
  int32_t ow = o.right - o.left, oh = o.bottom - o.top;
  uint32_t w = ow < 2 ? 1 : uint32_t(ow), h = oh < 2 ? 1 : uint32_t(oh);
  catch_up();  // what the old duplication grabbed goes with it otherwise
  duplication_.reset();
  std::unique_ptr<x11::Duplication> dup;
  // The existing connection is tried first; a new one is opened only if it is broken or the
  // duplication cannot be made on it.
  if (device_ && !device_->broken()) {
    if (auto d = x11::Duplication::open(device_, o.left, o.top, w, h)) dup = std::move(*d);
  }
  if (!dup) {
    // A new device: nothing made on the old one is used again.
    auto dev = dxgi_device();
    if (!dev) return GrabOutcome::Lost;
    device_ = std::move(*dev);
    ++device_generation_;
    // No output has width 0 here, so the size check below makes a fresh zeroed buffer even when
    // the size stayed the same.
    width_ = 0;
    auto d = x11::Duplication::open(device_, o.left, o.top, w, h);
    if (!d) return GrabOutcome::Lost;
    dup = std::move(*d);
  }
  duplication_ = std::move(dup);
  if (w != width_ || h != height_) {
    if (!alloc_frame(pixels_, w, h)) return GrabOutcome::Lost;
    width_ = w;
    height_ = h;
  }
  origin_x_ = o.left;
  origin_y_ = o.top;
  // Without a picture, usable_damage returns none and the next grab covers the whole area. Until
  // then the caller is told Unchanged, as nothing has been grabbed yet.
  have_picture_ = have_pointer_ = false;
  damage_.reset();
  return GrabOutcome::Unchanged;
}

// The position from the last grab is used while it is fresh. Otherwise the display is asked, and
// the pointer counts as visible if either the answer or the last known state says so; if asking
// fails, the stored values stand.
CursorState DxgiCapturer::cursor() {
  if (pointer_fresh_) return {pointer_x_, pointer_y_, pointer_visible_};
  if (auto c = cursor_state()) return {c->x, c->y, c->visible || pointer_visible_};
  return {pointer_x_, pointer_y_, pointer_visible_};
}

void DxgiCapturer::disable_gpu_frames() {
  // Clearing have_picture_ makes the next grab a full one, which marks every row for copying.
  if (gpu_allowed_) have_picture_ = false;  // frames served from the card may have skipped the CPU copy
  gpu_allowed_ = false;
}

uint64_t DxgiCapturer::device_resource_id() const { return duplication_ ? duplication_->resource_id() : 0; }

}  // namespace capture
