/*
 * Answers questions about top-level X11 windows and grabs the pixels of a single one. The listing
 * and search functions walk the windows over the calling thread's shared connection and return
 * nothing when no display answers, while a capturer opens a connection of its own and keeps it.
 * capture_window sizes two equal buffers from the window. Each next_frame then reads the geometry
 * again, grabs into scratch_ and swaps it with pixels_, which is what frame() shows.
 */
#include "media/capture/window.hpp"

#include <unistd.h>

#include "media/capture/x_connection.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_windows.hpp"

namespace window {

namespace x11 = platform::x11;

namespace {

std::optional<Bounds> bounds_of(const x11::WindowInfo& w) {
  if (w.width < 1 || w.height < 1) return std::nullopt;
  return Bounds{w.x, w.y, w.width, w.height};
}

// Calls f for each window that still answers, in the order top_level_windows gives; f returns
// false to end the walk early.
template <class F>
void each_window(F&& f) {
  auto c = capture::x_connection();
  if (!c) return;
  for (uint64_t id : x11::top_level_windows(*c)) {
    auto info = x11::window_info(*c, id);
    if (!info) continue;  // gone meanwhile
    if (!f(*info)) break;
  }
}

uint32_t own_pid() { return uint32_t(::getpid()); }

}  // namespace

std::vector<WindowEntry> list_windows() {
  std::vector<WindowEntry> out;
  each_window([&](const x11::WindowInfo& w) {
    if (!w.viewable || w.iconic || w.has_owner) return true;
    if (w.tool) return true;
    if (w.pid == own_pid()) return true;
    if (w.title.empty()) return true;
    auto b = bounds_of(w);
    // Windows without an area or below 120 x 80 are not offered: 119 x 300 is dropped, 120 x 80
    // stays.
    if (!b || b->width < 120 || b->height < 80) return true;
    out.push_back({w.title, process_name(w.pid), w.id, b->width, b->height});
    return true;
  });
  return out;
}

std::optional<Bounds> window_bounds(WindowHandle hwnd) {
  auto c = capture::x_connection();
  if (!c) return std::nullopt;
  auto info = x11::window_info(*c, hwnd);
  if (!info) return std::nullopt;
  return bounds_of(*info);
}

std::string process_name(uint32_t pid) { return x11::process_exe_name(pid); }

std::vector<WindowHandle> own_windows() {
  std::vector<WindowHandle> out;
  each_window([&](const x11::WindowInfo& w) {
    if (w.pid == own_pid() && w.viewable) out.push_back(w.id);
    return true;
  });
  return out;
}

std::vector<WindowHandle> find_topmost_by_title(uint32_t pid, const std::string& title) {
  std::vector<WindowHandle> out;
  each_window([&](const x11::WindowInfo& w) {
    if (w.pid == pid && w.title == title && w.topmost) out.push_back(w.id);
    return true;
  });
  return out;
}

std::optional<WindowHandle> find_process_window(uint32_t pid) {
  std::optional<WindowHandle> found;
  each_window([&](const x11::WindowInfo& w) {
    if (w.pid != pid) return true;
    if (!w.viewable && !w.iconic) return true;
    if (w.has_owner) return true;
    if (w.title.empty()) return true;
    found = w.id;
    return false;
  });
  return found;
}

Result<std::unique_ptr<WindowCapturer>> capture_window(WindowHandle hwnd) {
  auto conn = x11::Connection::open();
  if (!conn) return base::fail("the window no longer exists");
  auto info = x11::window_info(**conn, hwnd);
  if (!info) return base::fail("the window no longer exists");
  auto b = bounds_of(*info);
  if (!b) return base::fail("Fenster ohne Groesse");
  std::unique_ptr<WindowCapturer> c(new WindowCapturer());
  c->hwnd_ = hwnd;
  c->conn_ = std::move(*conn);
  if (!c->make_bitmap(b->width, b->height)) return base::fail("kein Speicher-DC");
  return c;
}

WindowCapturer::~WindowCapturer() = default;

bool WindowCapturer::make_bitmap(int32_t w, int32_t h) {
  // Each side is at least 2, so a 1 x 40 window gets a 2 x 40 bitmap. next_frame applies the same
  // rule before comparing sizes; if the two differed, it would reallocate on every call.
  uint32_t bw = w >= 3 ? uint32_t(w) : 2, bh = h >= 3 ? uint32_t(h) : 2;
  if (!capture::alloc_frame(pixels_, bw, bh) || !capture::alloc_frame(scratch_, bw, bh)) return false;
  width_ = bw;
  height_ = bh;
  return true;
}

// The time limit is ignored: the call does not wait for a change, and each successful grab counts
// as NewFrame even when the pixels are the same.
capture::GrabOutcome WindowCapturer::next_frame(uint32_t) {
  using capture::GrabOutcome;
  auto info = x11::window_info(*conn_, hwnd_);
  if (!info) return GrabOutcome::Lost;
  // A minimised window is not lost: position and buffers stay as they are, and capture resumes
  // once it is restored.
  if (info->iconic) return GrabOutcome::Unchanged;
  auto b = bounds_of(*info);
  if (!b) return GrabOutcome::Lost;
  // Stored before the grab, so origin() follows a moved window even when the grab fails.
  x_ = b->x;
  y_ = b->y;
  uint32_t want_w = b->width >= 3 ? uint32_t(b->width) : 2, want_h = b->height >= 3 ? uint32_t(b->height) : 2;
  if ((want_w != width_ || want_h != height_) && !make_bitmap(b->width, b->height)) return GrabOutcome::Lost;
  if (!x11::grab_window(*conn_, hwnd_, width_, height_, scratch_.data(), scratch_.size())) {
    // Gone between the two questions, or not drawable right now.
    return x11::window_info(*conn_, hwnd_) ? GrabOutcome::Unchanged : GrabOutcome::Lost;
  }
  // The swap copies no pixels; the old picture becomes the buffer for the next grab.
  pixels_.swap(scratch_);
  return GrabOutcome::NewFrame;
}

capture::CursorState WindowCapturer::cursor() {
  if (auto p = x11::query_pointer(*conn_)) return {p->x, p->y, p->visible};
  return {};
}

}  // namespace window
