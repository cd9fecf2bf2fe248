#include "media/codec/colour_convert.hpp"

#include <algorithm>
#include <thread>

#include "media/codec/picture_limits.hpp"

namespace h264 {
namespace {

inline uint8_t clamp_u8(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Luma of one row; 16-bit lanes are enough (the sum stays below 56,229).
void luma_row(const uint8_t* __restrict rgb, uint8_t* __restrict y, uint32_t width) {
  for (uint32_t x = 0; x < width; ++x) {
    const uint16_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    const uint16_t s = static_cast<uint16_t>(66 * r + (g + (g << 7)) + 25 * b + 128);
    y[x] = static_cast<uint8_t>((s >> 8) + 16);
  }
}

// Chroma of one pair of rows: floor(width/2) pairs U, V of the truncated 2x2 means.
void chroma_row(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict uv,
                uint32_t pairs) {
  for (uint32_t k = 0; k < pairs; ++k) {
    const uint32_t i = 6 * k;
    const int32_t r = (a[i] + a[i + 3] + b[i] + b[i + 3]) >> 2;
    const int32_t g = (a[i + 1] + a[i + 4] + b[i + 1] + b[i + 4]) >> 2;
    const int32_t bl = (a[i + 2] + a[i + 5] + b[i + 2] + b[i + 5]) >> 2;
    uv[2 * k] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
    uv[2 * k + 1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
  }
}

bool mul_ok(size_t a, size_t b, size_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

size_t nv12_size(uint32_t width, uint32_t height) {
  const size_t px = size_t{width} * height;
  return px + px / 2;
}

void rgb_to_nv12(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  const size_t px = size_t{width} * height;
  const bool complete = width != 0 && height != 0 && rgb.size() >= px * 3;
  if (!complete && !picture::size_allowed(width, height)) {
    out.clear();
    return;
  }
  out.assign(nv12_size(width, height), 128);
  if (!complete) return;
  uint8_t* y = out.data();
  for (uint32_t row = 0; row < height; ++row)
    luma_row(rgb.data() + size_t{row} * width * 3, y + size_t{row} * width, width);
  uint8_t* uv = out.data() + px;
  const size_t row_bytes = size_t{width} * 3;
  for (uint32_t r = 0; r < height / 2; ++r) {
    const uint8_t* a = rgb.data() + size_t{2 * r} * row_bytes;
    chroma_row(a, a + row_bytes, uv + size_t{r} * width, width / 2);
  }
}

void nv12_rows_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                       size_t chroma_offset, uint32_t first_row, std::span<uint8_t> out_rows) {
  if (width == 0 || height == 0 || stride < width) return;
  const size_t row_out = size_t{width} * 4;
  const uint32_t cw = (width + 1) / 2;
  const uint32_t ch = (height + 1) / 2;
  // Chroma actually present: a row holds at most stride/2 whole pairs (an odd
  // stride equal to the width has one pair fewer than the picture needs), and an
  // odd-height picture may come without its last chroma row. What is missing
  // repeats the nearest present chroma; with none at all the picture is grey.
  const uint32_t pairs = static_cast<uint32_t>(std::min<size_t>(cw, stride / 2));
  uint32_t crows = 0;
  if (chroma_offset < nv12.size()) crows = static_cast<uint32_t>(std::min<size_t>(ch, (nv12.size() - chroma_offset) / stride));
  if (crows > 0 && crows < ch && (nv12.size() - chroma_offset) % stride >= size_t{2} * pairs && pairs > 0)
    ++crows;  // the last chroma row may lack only its padding
  const bool grey = pairs == 0 || crows == 0;
  const uint32_t last = grey ? 0 : crows - 1;

  // Scratch: 2*cw vertical sums plus one repeated pair so the odd-pixel mean needs no branch.
  std::vector<int32_t> t(size_t{2} * cw + 2);
  const size_t nrows = out_rows.size() / row_out;
  for (size_t i = 0; i < nrows; ++i) {
    const size_t y = first_row + i;
    if (y >= height) break;
    if (y * stride + width > nv12.size()) break;
    const uint8_t* luma = nv12.data() + y * stride;
    uint8_t* dst = out_rows.data() + i * row_out;

    if (grey) {
      std::fill(t.begin(), t.end(), 4 * 128);
    } else {
      const uint32_t near = std::min<uint32_t>(static_cast<uint32_t>(y >> 1), last);
      const uint32_t far = (y & 1) ? std::min(near + 1, last) : (near == 0 ? 0 : near - 1);
      const uint8_t* nr = nv12.data() + chroma_offset + size_t{near} * stride;
      const uint8_t* fr = nv12.data() + chroma_offset + size_t{far} * stride;
      const uint32_t n = 2 * pairs;
      for (uint32_t j = 0; j < n; ++j) t[j] = 3 * nr[j] + fr[j];
      for (uint32_t j = n; j < 2 * cw + 2; j += 2) {
        t[j] = t[n - 2];
        t[j + 1] = t[n - 1];
      }
    }

    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t k = x >> 1;
      int32_t us, vs;
      if (x & 1) {
        us = (t[2 * k] + t[2 * k + 2] + 1) >> 1;
        vs = (t[2 * k + 1] + t[2 * k + 3] + 1) >> 1;
      } else {
        us = t[2 * k];
        vs = t[2 * k + 1];
      }
      const int32_t u = (us + 2) >> 2, v = (vs + 2) >> 2;
      const int32_t yy = 298 * luma[x];
      dst[4 * x] = clamp_u8((yy + 409 * (v - 128) - 4640) >> 8);
      dst[4 * x + 1] = clamp_u8((yy - 100 * u - 208 * (v - 128) + 8160) >> 8);
      dst[4 * x + 2] = clamp_u8((yy + 516 * u - 70688) >> 8);
      dst[4 * x + 3] = 255;
    }
  }
}

unsigned convert_threads(uint32_t width, uint32_t height, unsigned cpus) {
  if (uint64_t{width} * height < 230400) return 1;
  unsigned n = cpus == 0 ? 1 : cpus;
  n = std::min(n, 8u);
  n = std::min<unsigned>(n, (height + 15) / 16);
  return n < 2 ? 1 : n;
}

bool nv12_to_rgba(std::span<const uint8_t> nv12, uint32_t width, uint32_t height, size_t stride,
                  uint32_t plane_rows, std::vector<uint8_t>& out) {
  if (stride < width) return false;
  size_t chroma_offset = 0, chroma_bytes = 0;
  if (!mul_ok(std::max(plane_rows, height), stride, chroma_offset)) return false;
  // An odd height may come without its last chroma row (our own encoder side
  // writes floor(height/2) rows); the band worker then repeats the last one.
  if (!mul_ok(height / 2, stride, chroma_bytes)) return false;
  if (chroma_offset + chroma_bytes < chroma_offset || nv12.size() < chroma_offset + chroma_bytes) return false;
  if (width == 0 || height == 0) {
    out.clear();
    return true;
  }
  const size_t total = size_t{width} * height * 4;
  if (out.size() != total) out.assign(total, 0);

  const unsigned threads = convert_threads(width, height, std::thread::hardware_concurrency());
  if (threads < 2) {
    nv12_rows_to_rgba(nv12, width, height, stride, chroma_offset, 0, out);
    return true;
  }
  const uint32_t band = (height + threads - 1) / threads;
  const size_t chunk = size_t{band} * width * 4;
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (unsigned i = 0; size_t{i} * chunk < total; ++i) {
    const size_t begin = size_t{i} * chunk;
    const size_t len = std::min(chunk, total - begin);
    std::span<uint8_t> part(out.data() + begin, len);
    workers.emplace_back([=] { nv12_rows_to_rgba(nv12, width, height, stride, chroma_offset, i * band, part); });
  }
  return true;  // the jthreads join here
}

}  // namespace h264
