// Screenshots of the remote picture to the local clipboard: the whole picture or
// an area drawn with the mouse, cut from the newest decoded picture (never read
// back from the screen), put on the clipboard as PNG on a thread of its own.
#pragma once

#include <array>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/host_state.hpp"
#include "base/result.hpp"
#include "viewer/session_input.hpp"

namespace shot {

struct ShotRegion {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ShotRegion&) const = default;
};

struct ShotNote {
  std::string text;
  bool ok = false;
  std::chrono::steady_clock::time_point at;
};

// The clipboard thread's result: none while pending, else success or the error text.
struct ResultSlot {
  std::mutex mu;
  std::optional<base::Status> result;
};

// Puts RGBA pixels on the clipboard; the program's default is PNG on CLIPBOARD.
using ClipboardImage = std::function<base::Status(std::vector<uint8_t> rgba, uint32_t width, uint32_t height)>;

struct ShotState {
  std::optional<ShotNote> note;
  std::shared_ptr<ResultSlot> pending;
  bool selecting = false;
  std::optional<app_session::Point> drag_start;
  // Shown while no drag runs: min x, min y, max x, max y as fractions of the picture (demo scenes).
  std::optional<std::array<float, 4>> preset;
  ClipboardImage clipboard;  // put_png_on_clipboard when empty
};

// The newest picture of the session (JPEG or video path) as RGBA with its size.
std::shared_ptr<const app_core::Picture> latest_picture(app_core::HostState& shared);

// Whole picture without a region. A missing picture or a region beyond it gives the note.
void take_screenshot(ShotState& s, app_core::HostState& shared, std::optional<ShotRegion> region);
// A selection in points as a region of the remote picture; none below 4 × 4 pixels.
std::optional<ShotRegion> region_in_pixels(const app_session::Rect& drawn, const app_session::Rect& picture,
                                           app_session::Point a, app_session::Point b, uint32_t width,
                                           uint32_t height);
// The clipboard thread's body.
void copy_to_clipboard(std::vector<uint8_t> rgba, uint32_t width, uint32_t height, std::shared_ptr<ResultSlot> slot,
                       const ClipboardImage& clipboard);
// Takes a finished result into the note; true while one is still pending.
bool pick_up(ShotState& s, std::chrono::steady_clock::time_point now);

// PNG bytes of RGBA pixels.
Result<std::string> encode_png(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);
base::Status put_png_on_clipboard(std::vector<uint8_t> rgba, uint32_t width, uint32_t height);

}  // namespace shot
