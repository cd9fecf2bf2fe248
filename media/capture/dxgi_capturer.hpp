// The preferred screen backend ("dxgi"): follows one monitor through MIT-SHM grabs driven by
// XDamage, copying only the changed rectangles, and rebuilds itself when the display changes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace platform::x11 {
class Connection;
class Duplication;
struct Rect;
}  // namespace platform::x11

namespace capture {

// One monitor output; right and bottom exclusive.
struct DxgiOutput {
  std::string name;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false;
};

// Outputs in index order: the primary first, then ascending left, then ascending top.
void order_outputs(std::vector<DxgiOutput>& outputs);
// The monitors of the display as outputs; "kein angeschlossener Ausgang" when there is none.
Result<std::vector<DxgiOutput>> dxgi_outputs();
// A new connection to the display: the "device" a duplication runs on.
Result<std::shared_ptr<platform::x11::Connection>> dxgi_device();

// Most rectangles that are still copied one by one; more means one whole copy.
inline constexpr size_t kMaxPartialRects = 48;

// The damage of a grab: the clipped rectangles when they are usable (known, a complete picture
// exists, between 1 and kMaxPartialRects of them), else none (everything changed).
std::optional<std::vector<DirtyRect>> usable_damage(const std::optional<std::vector<DirtyRect>>& dirty,
                                                     bool have_picture, uint32_t width, uint32_t height);

class DxgiCapturer final : public Capturer {
 public:
  static Result<std::unique_ptr<DxgiCapturer>> open(unsigned monitor);
  ~DxgiCapturer() override;

  GrabOutcome next_frame(uint32_t limit_ms) override;
  CapturedFrame frame() override;
  CapturedFrame raw_frame() override;
  std::pair<uint32_t, uint32_t> size() override { return {width_, height_}; }
  std::pair<int32_t, int32_t> origin() override { return {origin_x_, origin_y_}; }
  CursorState cursor() override;
  std::string name() override { return "dxgi"; }
  bool has_gpu_frames() override { return false; }  // no GPU scaler on this platform
  std::optional<std::vector<DirtyRect>> damage() override { return damage_; }

  // Switches GPU frames off for good (what a failing scaler does); the next copy is whole.
  void disable_gpu_frames();
  // An X resource of the current device (tests break the device through it).
  uint64_t device_resource_id() const;
  // How many times a new device had to be made.
  unsigned device_generation() const { return device_generation_; }

 private:
  DxgiCapturer() = default;
  GrabOutcome rebuild();
  // Whether the monitor moved or changed size; asked of the display after a root configure,
  // else every kLayoutEvery.
  bool layout_changed();

  // Grabs go into the duplication's picture; `pixels_` (alpha 255) follows it when asked for.
  // Per row the columns [first, second) it is behind by.
  void catch_up();
  void behind_by(const DirtyRect& r);
  std::vector<uint8_t> pixels_;
  std::vector<std::pair<int32_t, int32_t>> behind_;
  bool any_behind_ = false;
  std::optional<std::vector<DirtyRect>> damage_;
  std::shared_ptr<platform::x11::Connection> device_;
  std::unique_ptr<platform::x11::Duplication> duplication_;
  unsigned monitor_ = 0;
  int32_t origin_x_ = 0, origin_y_ = 0;
  int32_t pointer_x_ = 0, pointer_y_ = 0;
  bool pointer_visible_ = false;
  bool pointer_fresh_ = false;  // known at the last grab
  bool have_pointer_ = false;   // a query answered since the duplication opened
  static constexpr std::chrono::milliseconds kLayoutEvery{2000};
  std::chrono::steady_clock::time_point layout_checked_{};
  uint32_t width_ = 0, height_ = 0;
  bool have_picture_ = false;
  bool gpu_allowed_ = true;
  unsigned device_generation_ = 0;
};

}  // namespace capture
