/*
 * Makes encoder input of exactly the asked size; NV12 comes from a ready NV12 picture, else a
 * ready RGB one, else the raw four-byte frame.
 */
#include "host/capture_loop_frames.hpp"

#include "media/codec/colour_convert.hpp"
#include "media/codec/encoder.hpp"

namespace hostside {

std::vector<uint8_t> rgb_frame(capture::Capturer& capturer, uint32_t width, uint32_t height) {
  // Width is widened to size_t before multiplying; 1920x1080 needs 6220800 bytes, and a ready
  // picture of another length is passed over.
  const size_t need = size_t{width} * height * 3;
  if (auto ready = capturer.scaled_frame(width, height, false); ready && ready->size() == need) return *ready;
  capture::CapturedFrame f = capturer.frame();
  // A short buffer would scale into a mostly black picture; better none at all.
  if (!f.width || !f.height || f.pixels.size() < size_t{f.width} * f.height * 4) return {};
  return encoder::scale_rgb(f.pixels, f.width, f.height, width, height, f.bgra);
}

bool nv12_frame(capture::Capturer& capturer, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  // Cleared first, so the early failure return leaves no old picture behind.
  out.clear();
  if (auto ready = capturer.scaled_frame(width, height, true); ready && ready->size() == h264::nv12_size(width, height)) {
    out = std::move(*ready);
    return true;
  }
  std::vector<uint8_t> rgb = rgb_frame(capturer, width, height);
  if (rgb.empty()) return false;
  h264::rgb_to_nv12(rgb, width, height, out);
  // An empty conversion result counts as failure too.
  return !out.empty();
}

}  // namespace hostside
