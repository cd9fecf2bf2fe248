// Pictures of the X root window: whole-area grabs (XGetImage or MIT-SHM) and a damage-driven
// grabber that reports the changed rectangles of one area (MIT-SHM + XDamage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/x11_display.hpp"

namespace platform::x11 {

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
};

// Grabs areas of the root window into 4-byte BGRA or RGBA rows.
class ImageGrab {
 public:
  // `use_shm`: through a shared memory segment (XShmGetImage), else XGetImage.
  static Result<std::unique_ptr<ImageGrab>> open(std::shared_ptr<Connection> c, bool use_shm);
  ~ImageGrab();
  // `dst` takes width x height pixels, rows width x 4 bytes. Parts of the area outside the
  // screen come out black.
  Status grab(int32_t x, int32_t y, uint32_t width, uint32_t height, uint8_t* dst, size_t dst_len, bool bgra);
  Connection& connection() { return *conn_; }

 private:
  struct Impl;
  explicit ImageGrab(std::unique_ptr<Impl> impl, std::shared_ptr<Connection> c);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Connection> conn_;
};

// Whether a change is grabbed at once or once the screen has been quiet for a moment.
// Pictures that came whole (in one read, not right after the picture before) build up
// trust; a change that follows the last picture's within the quiet time shows that the
// client draws in pieces, and from then on it is waited for again.
struct SettleRule {
  static constexpr int kWholeRun = 8;
  bool at_once() const { return whole_ >= kWholeRun; }
  // The first damage of a picture, at the server's time `stamp` (ms).
  void begin(uint32_t stamp, uint32_t quiet_ms);
  // The picture was taken; its newest damage came at `stamp`, all of it in one read or not.
  void end(uint32_t stamp, bool one_read);

 private:
  int whole_ = 0;  // pictures in a row that came whole
  bool piece_ = false;
  std::optional<uint32_t> last_;
};

// Follows one area of the root window: waits for damage and copies what changed.
class Duplication {
 public:
  enum class Wait { Timeout, Changed, Failed };
  struct Acquired {
    Wait wait = Wait::Timeout;
    // Changed rectangles in area coordinates, clipped to the area; none: the whole area.
    std::optional<std::vector<Rect>> dirty;
    std::string error;  // for Failed
  };

  static Result<std::unique_ptr<Duplication>> open(std::shared_ptr<Connection> c, int32_t x, int32_t y,
                                                   uint32_t width, uint32_t height);
  ~Duplication();
  // Waits up to `limit_ms` for a change of the area. The first call after opening reports the
  // whole area at once. Failed: the connection broke, an X error arrived or the screen layout changed.
  Acquired acquire(uint32_t limit_ms);
  // Grabs the whole area, or one rectangle of it, into the picture this duplication keeps.
  Status grab_all();
  Status grab_rect(const Rect& r);
  // The kept picture: B, G, R and a fourth byte that may be anything, rows of width x 4
  // bytes; valid until the next grab. Empty until a whole grab succeeded.
  std::span<const uint8_t> picture() const;
  // Copies a rectangle of the kept picture into BGRA rows of width x 4 bytes, alpha 255.
  Status copy_out(const Rect& r, uint8_t* dst, size_t dst_len) const;
  // A grab followed by its copy_out.
  Status copy_all(uint8_t* dst, size_t dst_len);
  Status copy_rect(const Rect& r, uint8_t* dst, size_t dst_len);
  uint32_t width() const;
  uint32_t height() const;
  // Whether the pointer may have moved since the last call: the server reported motion in
  // an acquire, reports none at all, or a while passed (a warp makes no motion report).
  // A caller told true asks for the pointer right away.
  bool pointer_moved();
  // Whether an acquire ends when the pointer moves (the server reports raw motion).
  bool reports_motion() const;
  // Whether an acquire saw the root configured (a monitor set or deleted) since the last call.
  bool take_layout_hint();
  // An X resource of this duplication's connection (tests kill the client through it).
  uint64_t resource_id() const;

 private:
  struct Impl;
  explicit Duplication(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PointerPos {
  int32_t x = 0, y = 0;
  bool visible = false;
};
// Pointer position on the root window; none when the query fails.
std::optional<PointerPos> query_pointer(Connection& c);

}  // namespace platform::x11
