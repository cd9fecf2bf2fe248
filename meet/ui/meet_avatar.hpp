// The drawn avatar that replaces the camera: a head and shoulders that sway, blink
// and open the mouth with the own microphone level, 20 pictures a second.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.hpp"
#include "gui/avatar.hpp"

namespace avatar {

inline constexpr uint32_t kWidth = 640, kHeight = 360;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// Packed RGB rows of kWidth x kHeight (or another size for the primitives); drawn
// with the shared primitives of gui/avatar.hpp.
struct Canvas : AvatarCanvas {
  Canvas() { width = kWidth, height = kHeight; }
  Rgb at(uint32_t x, uint32_t y) const;
};

// The look in its stored order: glasses, beard, skin, hair colour, hair style, eyes, background.
using Look = std::array<uint8_t, 7>;
inline constexpr Look kDefaultLook{0, 0, 1, 2, 0, 0, 0};

void fill_ellipse(Canvas& c, float cx, float cy, float rx, float ry, Rgb colour);
void fill_centered_ellipse(Canvas& c, float cy, float rx, float ry, Rgb colour);
void fill_rect(Canvas& c, float left, float top, float right, float bottom, Rgb colour);

// The animation values of one picture.
struct Frame {
  uint64_t n = 0;      // picture counter
  uint64_t blink = 0;  // frame of the next blink
  float mouth = 0;     // 0..1
};
// Moves the mouth towards the microphone level and the blink on; returns the lid amount.
float advance(Frame& f, float own_level);
// The next blink after one has run: (n - 1) + ((2654435761 * n) mod 80) + 41, in 64-bit.
uint64_t next_blink(uint64_t n);

// Draws one picture into the canvas (resized to 640 x 360 and cleared first).
void render(Canvas& c, const Look& look, const Frame& f, float lid);

}  // namespace avatar

namespace meetui {

struct RunningMeeting;

struct AvatarState {
  avatar::Frame frame;
  std::optional<base::Clock::time_point> next_picture;
  avatar::Canvas canvas;
  std::vector<uint8_t> nv12;
  uint64_t pictures_sent = 0;
};

// Tick step 11 without a camera pipeline: one avatar picture when it is due.
void avatar_step(RunningMeeting& m);

}  // namespace meetui
