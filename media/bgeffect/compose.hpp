// The processor path of the background effect: fitting pictures to the camera
// size, the network input, the view alpha, the background blur, the blend and
// the mirror. Pictures are NV12 (luma plane, then interleaved U/V rows).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bgeffect {

// The tracked shift of the person and the side margins of the view alpha.
struct MotionMargins {
  int32_t shift_x = 0, shift_y = 0;
  uint32_t margin_left = 0, margin_right = 0, margin_up = 0, margin_down = 0;
  bool any() const {
    return shift_x || shift_y || margin_left || margin_right || margin_up || margin_down;
  }
};

// Where the picture changed: a byte per cell x cell block, cw per row, ch rows.
struct ChangeMap {
  std::span<const uint8_t> map;
  uint32_t cw = 0, ch = 0, cell = 0;
};

}  // namespace bgeffect::compose

namespace bgeffect::compose {

// Position 0 keeps the left (top) edge, 1 the right (bottom), 0.5 centres.
// False when it cannot; `out` is then untouched.
bool crop_to_aspect_nv12(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, uint32_t target_width,
                         uint32_t target_height, float pos_x, float pos_y, std::vector<uint8_t>& out);

// RGB 0..1 at the network's size (mh rows of mw pixels of 3 values).
void nv12_to_model_input(std::span<const uint8_t> src, uint32_t w, uint32_t h, std::span<float> out, uint32_t mw,
                         uint32_t mh);

struct ViewScratch {
  std::vector<uint8_t> horizontal, row, up, down;
};

// The stale alpha moved to where the person is now and widened towards its motion;
// where the change map says nothing moved, the unshifted alpha is kept.
void alpha_view(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, const MotionMargins& margins,
                const ChangeMap* change, ViewScratch& scratch, std::vector<uint8_t>& out);

struct AxisTaps {
  uint32_t i0 = 0, i1 = 0, f = 0;
};
AxisTaps change_axis(uint32_t p, uint32_t cell, uint32_t n);
void gate_by_change(std::span<const uint8_t> alpha, uint32_t w, uint32_t h, const ChangeMap& change,
                    std::vector<uint8_t>& out);

// Blends camera over background by alpha with a light fringe of strength `wrap`.
void blend(std::span<const uint8_t> camera, std::span<const uint8_t> background, std::span<const uint8_t> alpha,
           uint32_t w, uint32_t h, float wrap, std::vector<uint8_t>& out);

void mirror_nv12(std::span<const uint8_t> src, uint32_t w, uint32_t h, std::vector<uint8_t>& out);

inline uint64_t nv12_size(uint32_t w, uint32_t h) { return uint64_t(w) * (h + h / 2); }

// Background blur weighted by how much background each sample holds, so the
// person does not bleed into it. Planes are kept between frames.
struct Blur {
  std::vector<float> luma, u, v, weight, scratch;
  // Reused working rows of the block sums, box passes and upsampling.
  std::vector<uint16_t> cols;
  std::vector<float> line, ext, rows;
  std::vector<uint32_t> tap0, tap1;  // the two block columns of each output column
  std::vector<float> tap_a;          // and the weight of the second
  void background(std::span<const uint8_t> camera, std::span<const uint8_t> alpha, uint32_t w, uint32_t h,
                  float strength, std::vector<uint8_t>& out);
};

}  // namespace bgeffect::compose
