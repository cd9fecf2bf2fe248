// Integer BT.601 studio-range converters on both sides of the H.264 codec:
// packed RGB -> NV12 before encoding, NV12 -> RGBA after decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace h264 {

// Size of the NV12 picture rgb_to_nv12 writes: width*height + floor(width*height/2).
size_t nv12_size(uint32_t width, uint32_t height);

// Fills `out` with the NV12 picture of the packed RGB input (stride = width for
// both planes). A short input gives a uniform mid-grey picture, a zero size an
// empty one; a short input with a size beyond picture::size_allowed gives an
// empty one too, rather than reserving gigabytes of grey.
void rgb_to_nv12(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// Four rows of 4-byte pixels (B, G, R, x when `bgra`, else R, G, B, x; `stride` bytes
// apart, 2 * width pixels each) box-scaled 2:1 both ways into two luma rows and their
// chroma row (even `width`): byte for byte what rgb_to_nv12 makes of the truncated 2x2
// means. For scalers at the common 2:1 ratio.
void half_pixels_to_nv12_rows(const uint8_t* top, size_t stride, bool bgra, uint32_t width, uint8_t* y_a,
                              uint8_t* y_b, uint8_t* uv);

// Rows [first_row, end_row) of a picture of 4-byte pixels (B, G, R, x when `bgra`, else
// R, G, B, x; rows width*4 bytes apart) converted into the NV12 picture `nv12` of the same
// size in place, byte for byte what rgb_to_nv12 makes of those rows; the range is widened
// to whole row pairs. Only even sizes; false, `nv12` untouched, when a size does not fit.
bool pixels_to_nv12_rows(std::span<const uint8_t> pixels, bool bgra, uint32_t width, uint32_t height,
                         uint32_t first_row, uint32_t end_row, std::span<uint8_t> nv12);

// The same for columns [left, right) of those rows only, widened to whole column pairs.
bool pixels_to_nv12_rect(std::span<const uint8_t> pixels, bool bgra, uint32_t width, uint32_t height, uint32_t left,
                         uint32_t first_row, uint32_t right, uint32_t end_row, std::span<uint8_t> nv12);

// Converts the top-left width x height pixels of an NV12 picture (luma rows
// `stride` bytes apart, chroma plane after max(plane_rows, height) rows) into RGBA.
// False, `out` untouched, when stride < width or the input is too short.
bool nv12_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                  uint32_t plane_rows, std::vector<uint8_t>& out);

// Band worker: converts rows first_row.. into out_rows (as many rows as it holds).
// `height` is the whole picture's height. Rows whose bytes lie beyond the input are
// left untouched.
void nv12_rows_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                       size_t chroma_offset, uint32_t first_row, std::span<uint8_t> out_rows);

// Worker threads nv12_to_rgba uses for a picture on a machine with `cpus` logical
// processors; 1 means the calling thread alone.
unsigned convert_threads(uint32_t width, uint32_t height, unsigned cpus);

}  // namespace h264
