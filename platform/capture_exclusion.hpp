// Keeping windows out of this program's own screen captures (the X stand-in
// for a window display affinity): a marked window is listed on the root
// window, and every grab of the root replaces the marked windows' current
// rectangles by what lies beneath them before anyone compares or encodes the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/x11_capture.hpp"
#include "platform/x11_display.hpp"

union _XEvent;

namespace platform::x11 {

// Marks a window; an error unless it is mapped and viewable.
Status exclude_from_capture(Connection& c, uint64_t window);
// Root rectangles of the marked windows that are viewable now.
std::vector<Rect> excluded_rects(Connection& c);
// Paints black every part of `rects` (root coordinates) inside a picture of the
// root area at (x, y) of w x h pixels, 4 bytes each, rows `pitch` bytes apart.
void black_out(uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
               const std::vector<Rect>& rects);
// Replaces the marked windows in a root picture (laid out as for black_out) by what
// lies beneath them: the root window's background (its wallpaper) and the other
// top-level windows there, each from its own composite picture. Without the Composite
// extension the marked windows are black.
void show_beneath(Connection& c, uint8_t* rows, size_t pitch, int32_t x, int32_t y, uint32_t w, uint32_t h,
                  bool bgra);

// Keeps the marked windows' places on `c` between changes instead of asking for them on
// every grab: their moves and the list's changes come as events, which whoever reads
// c's events hands to note_mark_event.
void watch_marks(Connection& c);
// True when the event concerned the marks (their places are read again).
bool note_mark_event(Connection& c, const _XEvent& ev);

// Top-level windows of process `pid` with exactly `title`, viewable, and kept
// above others when a window manager runs (without one, stacking is the client's).
std::vector<uint64_t> own_windows_titled(Connection& c, uint32_t pid, const std::string& title);
// This process's windows titled `title` excluded; true when at least one was.
bool exclude_own_windows_titled(const std::string& title);

}  // namespace platform::x11
