// The screen-capture interface every picture consumer works against, and its value types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace capture {

enum class GrabOutcome : uint8_t { NewFrame = 0, Unchanged = 1, Lost = 2 };

// A borrowed view of a capturer's frame buffer: rows of width x 4 bytes, top row first.
// Valid until the next next_frame on the same capturer or until it is dropped.
struct CapturedFrame {
  std::span<const uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  bool bgra = true;  // false: R, G, B, A
};

struct CursorState {
  int32_t x = 0;
  int32_t y = 0;
  bool visible = false;
  bool operator==(const CursorState&) const = default;
};

// Pixels of the captured area; right and bottom exclusive.
struct DirtyRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const DirtyRect&) const = default;
};

struct MonitorEntry {
  std::string name;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool primary = false;
  bool operator==(const MonitorEntry&) const = default;
};

// A picture on the graphics card. There is no GPU path on this platform; nothing makes one.
struct GpuTexture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<void> handle;
};

// Region of the captured area as fractions of its size.
struct RegionF {
  float x = 0, y = 0, w = 1, h = 1;
};

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual GrabOutcome next_frame(uint32_t limit_ms) = 0;
  virtual CapturedFrame frame() = 0;
  // The same picture where the fourth byte of a pixel may be anything, for consumers that
  // ignore it (the colour conversion): a backend that grabs into a buffer of its own shows
  // that one and saves the copy into frame()'s. Valid as long as frame()'s view.
  virtual CapturedFrame raw_frame() { return frame(); }
  virtual std::pair<uint32_t, uint32_t> size() = 0;
  virtual std::pair<int32_t, int32_t> origin() = 0;
  virtual CursorState cursor() = 0;
  virtual std::string name() = 0;
  virtual std::optional<std::vector<uint8_t>> scaled_frame(uint32_t, uint32_t, bool /*nv12*/) { return std::nullopt; }
  virtual std::optional<std::vector<uint8_t>> scaled_region(uint32_t, uint32_t, bool /*nv12*/, RegionF) {
    return std::nullopt;
  }
  virtual bool has_gpu_frames() { return false; }
  virtual std::optional<std::vector<DirtyRect>> damage() { return std::nullopt; }
  virtual void release_frame() {}
  virtual std::optional<GpuTexture> gpu_texture(uint32_t, uint32_t) { return std::nullopt; }
};

// Sides beyond this are refused before any buffer is made.
inline constexpr uint32_t kMaxFrameSide = 32768;
// Makes `buf` width x height x 4 zero bytes; false (buffer untouched) when the size is refused
// or the memory is not there.
bool alloc_frame(std::vector<uint8_t>& buf, uint32_t width, uint32_t height);

// Pointer position on the virtual desktop; none when it cannot be asked.
std::optional<CursorState> cursor_state();

// The rectangle clamped into width x height; none when nothing is left of it.
std::optional<DirtyRect> clip_rect(uint32_t width, uint32_t height, DirtyRect r);

}  // namespace capture
