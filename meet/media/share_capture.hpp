// The capture side of a meeting screen share: the thread "meetschirm" opens a
// monitor or a window, scales the picture to at most 1920 x 1080, draws the
// pointer into it, converts it to NV12 and keeps the newest picture in a slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "media/capture/capturer.hpp"

namespace meetschirm {

inline constexpr uint32_t kMaxWidth = 1920, kMaxHeight = 1080, kRate = 15;
inline constexpr auto kRepeatAfter = std::chrono::milliseconds(400);
inline constexpr auto kReopenPause = std::chrono::milliseconds(120);
inline constexpr auto kFirstAnswerLimit = std::chrono::seconds(10);

enum class SourceKind : uint8_t { Monitor = 0, Window = 1 };

struct CropRect {
  float x = 0, y = 0, w = 1, h = 1;
  bool operator==(const CropRect&) const = default;
};

struct SharePicture {
  std::vector<uint8_t> data;  // NV12
  base::Clock::time_point captured_at{};
  uint32_t width = 0, height = 0;
};

// What the thread and the consumer share.
struct ShareShared {
  std::mutex picture_mu;
  std::optional<SharePicture> picture;
  std::atomic<uint64_t> pictures{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex status_mu;
  std::string status;
  std::mutex crop_mu;
  CropRect crop;

  void set_status(std::string s);
  std::string get_status();
  std::optional<SharePicture> take_picture();
  CropRect get_crop();
  void set_crop(const CropRect& c);
};

// The handle of one running capture thread; dropping it stops the thread.
class ShareCapture {
 public:
  ShareCapture(SourceKind kind, uint64_t target, std::string description, std::shared_ptr<ShareShared> shared,
               uint32_t width, uint32_t height);
  ShareCapture(ShareCapture&&) noexcept = default;
  ShareCapture& operator=(ShareCapture&& o) noexcept;
  ShareCapture(const ShareCapture&) = delete;
  ShareCapture& operator=(const ShareCapture&) = delete;
  ~ShareCapture();

  SourceKind kind = SourceKind::Monitor;
  uint64_t target = 0;
  std::string description;
  std::shared_ptr<ShareShared> shared;
  uint32_t width = 0, height = 0;
};

// How the thread reaches the PC's screens; tests hand in fakes.
struct CaptureEnv {
  // Opens the source; the error text is the one the share reports.
  std::function<Result<std::unique_ptr<capture::Capturer>>(SourceKind, uint64_t)> open;
  std::function<std::string(SourceKind, uint64_t)> source_name;
  // The pointer inside the source as fractions, none when outside.
  std::function<std::optional<std::pair<float, float>>(SourceKind, uint64_t)> cursor;
  std::shared_ptr<base::Clock> clock;
};
CaptureEnv system_capture_env();

// Output size for a source of w x h: at most max, no upscaling, both even, at least 2.
std::pair<uint32_t, uint32_t> output_size(uint32_t w, uint32_t h, uint32_t max_w = kMaxWidth,
                                          uint32_t max_h = kMaxHeight);

struct PixelCrop {
  uint32_t x0 = 0, y0 = 0, cw = 0, ch = 0;
  bool operator==(const PixelCrop&) const = default;
};
PixelCrop pixel_crop(const CropRect& crop, uint32_t w, uint32_t h);

// The crop of a 4-byte frame box-scaled to out_w x out_h as packed RGB; false when the
// frame is too small or short (the picture is skipped).
bool crop_and_scale(const capture::CapturedFrame& frame, const CropRect& crop, uint32_t out_w, uint32_t out_h,
                    std::vector<uint8_t>& rgb);

// The same scaled crop as an NV12 picture, byte for byte what rgb_to_nv12 makes of
// crop_and_scale's output; the even 2:1 case goes straight from the frame into NV12 rows,
// the rest through `rgb` as scratch.
bool crop_and_scale_nv12(const capture::CapturedFrame& frame, const CropRect& crop, uint32_t out_w, uint32_t out_h,
                         std::vector<uint8_t>& rgb, std::vector<uint8_t>& nv12);

// The pointer arrow at (fx, fy) of the source into an NV12 picture, when it lies in the crop.
void draw_pointer(std::span<uint8_t> nv12, uint32_t width, uint32_t height, const CropRect& crop, float fx, float fy);

// The capture loop of one thread, a pass at a time (tests drive it on a manual clock).
class CaptureLoop {
 public:
  CaptureLoop(std::unique_ptr<capture::Capturer> cap, SourceKind kind, uint64_t target,
              std::shared_ptr<ShareShared> shared, CaptureEnv env, uint32_t width, uint32_t height,
              uint32_t rate = kRate);
  // False once the loop has ended (stop set, or the source is gone for good).
  bool pass();

 private:
  void produce();
  std::unique_ptr<capture::Capturer> cap_;
  SourceKind kind_;
  uint64_t target_;
  std::shared_ptr<ShareShared> shared_;
  CaptureEnv env_;
  uint32_t width_, height_;
  uint32_t wait_ms_;
  base::Clock::time_point last_publish_;
  uint32_t losses_ = 0;
  std::vector<uint8_t> rgb_, nv12_;
};

struct FirstAnswer {
  std::string description;
  uint32_t width = 0, height = 0;
};

// The body of the thread "meetschirm": answers once through `answer` (false: nobody
// waits any more), then captures until stopped. Sets `ended` last.
void capture_thread(SourceKind kind, uint64_t target, std::function<bool(Result<FirstAnswer>)> answer,
                    std::shared_ptr<ShareShared> shared, CaptureEnv env, uint32_t max_w = kMaxWidth,
                    uint32_t max_h = kMaxHeight, uint32_t rate = kRate);

std::string thread_error(std::string_view os_error);

// Starts the thread and waits (on the real clock) up to `limit` for its first answer.
Result<ShareCapture> spawn_capture(SourceKind kind, uint64_t target, CaptureEnv env,
                                   std::chrono::milliseconds limit = kFirstAnswerLimit);

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
std::optional<Rect> source_rect(SourceKind kind, uint64_t target);
std::optional<std::pair<float, float>> cursor_in_source(SourceKind kind, uint64_t target);
// Good for the red frame and the control region (the host bar's rule).
bool rect_usable(const Rect& r);

struct ShareScreen {
  std::string name;
  uint32_t w = 0, h = 0;
  bool primary = false;
};
std::vector<ShareScreen> screen_list();

}  // namespace meetschirm
