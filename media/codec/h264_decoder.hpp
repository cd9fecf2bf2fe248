// H.264 decoder: one access unit at a time in, the newest picture out as NV12.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace h264 {

class H264Decoder {
 public:
  // `width` x `height` is the expected size; the real one comes from the stream.
  // With `use_aperture` the visible size follows the stream's cropping.
  static Result<H264Decoder> open(uint32_t width, uint32_t height, bool use_aperture);

  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

  std::string name;
  // Newest picture: NV12, `stride` bytes a row, `height` luma rows then height/2 chroma rows.
  std::vector<uint8_t> picture;
  uint32_t stride = 0;
  // Frame size of the decoded stream, padded to whole macroblocks (1088 rows for 1080).
  uint32_t width = 0, height = 0;
  uint32_t display_width = 0, display_height = 0;
  bool use_aperture = false;
  bool hardware = false;

  // The part of `picture` worth showing, at its top left.
  uint32_t visible_width() const { return std::min(width, display_width); }
  uint32_t visible_height() const { return std::min(height, display_height); }

  struct Impl;

 private:
  H264Decoder();
  friend Result<bool> process_input(H264Decoder& decoder, std::span<const uint8_t> data);
  std::unique_ptr<Impl> impl_;
};

// Decodes one access unit; true when a new picture is in `picture`.
Result<bool> process_input(H264Decoder& decoder, std::span<const uint8_t> data);

// The NV12 -> RGBA converter callers of the decoder use (h264::nv12_to_rgba):
// (nv12, width, height, stride, plane_rows, out) -> false when the input is incomplete.
using Nv12ToRgba = bool (*)(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                            uint32_t plane_rows, std::vector<uint8_t>& out);

}  // namespace h264
