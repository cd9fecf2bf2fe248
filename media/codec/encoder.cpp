/*
 * Encodes RGB pictures as JPEG, either whole or as the tiles that changed since the last picture
 * sent. JpegEncoder keeps the source pixels of what it has sent as a reference; encode compares
 * against it, merges differing tiles into rectangles and falls back to a full frame when the size
 * is new or too much changed. The reference is updated only with parts that were really encoded,
 * so a failure shows up as a change again. scale_rgb stands apart and turns 4-byte pixels into
 * packed RGB of a chosen size.
 */
#include "media/codec/encoder.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

namespace encoder {
namespace {

// One compressor and output buffer per thread: both are costly to make per picture.
struct TjCompressor {
  // Null when TurboJPEG cannot start; encode_jpeg checks it on each call, and that thread then
  // gets no pictures.
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long cap = 0;
  ~TjCompressor() {
    if (buf) tjFree(buf);
    if (h) tjDestroy(h);
  }
};

}  // namespace

std::optional<std::vector<uint8_t>> encode_jpeg(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                                uint8_t quality) {
  // The length must match exactly, as TurboJPEG is given only a pointer and the row pitch and
  // would read past a short buffer.
  if (rgb.size() != size_t{width} * height * 3) return std::nullopt;
  if (width == 0 || height == 0 || width >= 65536 || height >= 65536) return std::nullopt;
  thread_local TjCompressor tj;
  if (!tj.h) return std::nullopt;
  // Goes in as the capacity of buf and comes back as the length of the JPEG.
  unsigned long size = tj.cap;
  unsigned char* buf = tj.buf;
  const int rc = tjCompress2(tj.h, rgb.data(), static_cast<int>(width), static_cast<int>(width * 3),
                             static_cast<int>(height), TJPF_RGB, &buf, &size, TJSAMP_420, quality, 0);
  // The call may have moved the buffer before failing, so the local pointer is freed and the
  // cached one forgotten; the next call starts with a fresh allocation.
  if (rc != 0) {
    if (buf) tjFree(buf);
    tj.buf = nullptr;
    tj.cap = 0;
    return std::nullopt;
  }
  // TurboJPEG may have grown the buffer (to at least `size`); keep it for the next picture.
  if (buf != tj.buf) {
    tj.buf = buf;
    tj.cap = size;
  }
  std::vector<uint8_t> out;
  out.reserve(std::max<size_t>(size, rgb.size() / 8 + 512));
  out.assign(buf, buf + size);
  return out;
}

// No real picture matches a zero size, so the next encode sends a full frame. The reference memory
// is kept for reuse.
void JpegEncoder::reset() {
  ref_len_ = 0;
  width_ = height_ = 0;
}

std::optional<EncodedFrame> JpegEncoder::encode_full(std::span<const uint8_t> rgb, uint32_t width,
                                                     uint32_t height) {
  auto jpeg = encode_jpeg(rgb, width, height, quality_full);
  if (!jpeg) return std::nullopt;
  // Reached only after a successful encode, so a failure leaves the old reference valid. The
  // buffer never shrinks; ref_len_ tells how much of it is in use.
  if (reference_.size() < rgb.size()) reference_.resize(rgb.size());
  std::memcpy(reference_.data(), rgb.data(), rgb.size());
  ref_len_ = rgb.size();
  width_ = width;
  height_ = height;
  EncodedFrame f;
  f.bytes = jpeg->size();
  f.key = true;
  f.msg = proto::Frame{width, height, std::move(*jpeg)};
  return f;
}

// Joins flagged tiles into runs per row, then stacks a run on the rectangle above when start and
// length are equal. Rows 110, 110, 011 give one 2 x 2 rectangle at column 0 and a separate 2 x 1
// at column 1 of the last row. The rectangles never overlap, so the caller may add up their areas.
std::vector<TileRect> merge_tiles(std::span<const uint8_t> flags, uint32_t cols, uint32_t rows) {
  std::vector<TileRect> open, next, done;
  if (flags.size() < size_t{cols} * rows) return done;
  for (uint32_t r = 0; r < rows; ++r) {
    next.clear();
    const uint8_t* f = flags.data() + size_t{r} * cols;
    for (uint32_t c = 0; c < cols;) {
      if (!f[c]) {
        ++c;
        continue;
      }
      uint32_t start = c;
      while (c < cols && f[c]) ++c;
      const uint32_t len = c - start;
      auto it = std::find_if(open.begin(), open.end(), [&](const TileRect& t) {
        return t.col == start && t.cols == len && t.row + t.rows == r;
      });
      if (it != open.end()) {
        TileRect grown = *it;
        ++grown.rows;
        // Taken out of `open` because whatever remains there after the row counts as finished.
        open.erase(it);
        next.push_back(grown);
      } else {
        next.push_back({start, r, len, 1});
      }
    }
    done.insert(done.end(), open.begin(), open.end());
    // `open` now holds only rectangles that reach this row, the ones the next row can extend.
    std::swap(open, next);
  }
  done.insert(done.end(), open.begin(), open.end());
  return done;
}

std::optional<EncodedFrame> JpegEncoder::encode(std::span<const uint8_t> rgb, uint32_t width, uint32_t height) {
  if (width != width_ || height != height_ || rgb.size() != ref_len_) return encode_full(rgb, width, height);

  const size_t row_bytes = size_t{width} * 3;
  const uint32_t cols = (width + kTile - 1) / kTile, rows = (height + kTile - 1) / kTile;
  struct PixRect {
    uint32_t x, y, w, h;
  };
  std::vector<PixRect> rects;
  if (rgb.size() < row_bytes * height) {
    rects.push_back({0, 0, width, height});
  } else {
    flags_.assign(size_t{cols} * rows, 0);
    const uint8_t* ref = reference_.data();
    // Per pixel row first: most rows are unchanged, and one long comparison of a
    // row is cheaper than one per tile; only a differing row is looked at tile by tile.
    for (uint32_t y = 0; y < height; ++y) {
      const size_t off = size_t{y} * row_bytes;
      if (std::memcmp(rgb.data() + off, ref + off, row_bytes) == 0) continue;
      uint8_t* f = flags_.data() + size_t{y / kTile} * cols;
      for (uint32_t c = 0; c < cols; ++c) {
        // One differing pixel row is enough to flag a tile, so its remaining rows need no
        // comparison.
        if (f[c]) continue;
        const uint32_t x0 = c * kTile, tw = std::min(width - x0, kTile);
        if (std::memcmp(rgb.data() + off + size_t{x0} * 3, ref + off + size_t{x0} * 3, size_t{tw} * 3) != 0) f[c] = 1;
      }
    }
    for (const TileRect& t : merge_tiles(flags_, cols, rows)) {
      const uint32_t x = t.col * kTile, y = t.row * kTile;
      // Merged tiles in the last column or row may reach past the picture, so the size is cut to
      // what is left.
      const uint32_t w = std::min(t.cols * kTile, width - x), h = std::min(t.rows * kTile, height - y);
      if (w && h) rects.push_back({x, y, w, h});
    }
  }
  // No result here means the picture equals the reference and there is nothing to send.
  if (rects.empty()) return std::nullopt;

  uint64_t area = 0;
  for (const auto& r : rects) area += uint64_t{r.w} * r.h;
  const float fraction = static_cast<float>(area) / static_cast<float>(std::max<uint64_t>(uint64_t{width} * height, 1));
  // Many small rectangles trigger a full frame too, even when their total area is small.
  if (fraction > kMaxTileFraction || rects.size() > kMaxTiles) return encode_full(rgb, width, height);

  proto::Tiles msg{width, height, {}};
  uint64_t bytes = 0;
  for (const auto& r : rects) {
    const size_t tile_row = size_t{r.w} * 3;
    // Copies the rectangle into a tightly packed buffer, since encode_jpeg takes no row stride.
    scratch_.resize(tile_row * r.h);
    for (uint32_t i = 0; i < r.h; ++i)
      std::memcpy(scratch_.data() + i * tile_row, rgb.data() + (size_t{r.y + i} * width + r.x) * 3, tile_row);
    auto jpeg = encode_jpeg(scratch_, r.w, r.h, quality_tiles);
    if (!jpeg) continue;
    bytes += jpeg->size();
    msg.tiles.push_back(Tile{r.x, r.y, r.w, r.h, std::move(*jpeg)});
  }
  if (msg.tiles.empty()) return std::nullopt;
  // Outside the changed tiles the reference already equals the picture, so only the
  // tiles sent are copied; a tile the codec refused stays changed for the next call
  // instead of being marked as sent.
  for (const Tile& t : msg.tiles)
    for (uint32_t i = 0; i < t.h; ++i) {
      // Reads msg.tiles, so this has to run before msg is moved into the frame.
      const size_t off = (size_t{t.y + i} * width + t.x) * 3;
      std::memcpy(reference_.data() + off, rgb.data() + off, size_t{t.w} * 3);
    }
  EncodedFrame f;
  f.bytes = bytes;
  f.key = false;
  f.msg = std::move(msg);
  return f;
}

// Each output pixel is the mean of the input box it covers. Pixels whose box lies beyond a short
// input stay black from the initial fill.
std::vector<uint8_t> scale_rgb(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, uint32_t out_width,
                               uint32_t out_height, bool bgra) {
  std::vector<uint8_t> out(size_t{out_width} * out_height * 3, 0);
  if (!width || !height || !out_width || !out_height) return out;
  const int ri = bgra ? 2 : 0, bi = bgra ? 0 : 2;
  if (width == out_width && height == out_height) {
    // At equal size the channels are only reordered, and a short input fills as many pixels as it
    // holds.
    const size_t n = std::min(pixels.size() / 4, size_t{out_width} * out_height);
    for (size_t i = 0; i < n; ++i) {
      out[3 * i] = pixels[4 * i + ri];
      out[3 * i + 1] = pixels[4 * i + 1];
      out[3 * i + 2] = pixels[4 * i + bi];
    }
    return out;
  }
  // Input range [a, b) for output index j. Shrinking 5 to 2 gives 0-2 and 2-5, without gap or
  // overlap. Enlarging 2 to 4 would give empty ranges, so a + 1 forces one pixel: 0-1, 0-1, 1-2,
  // 1-2.
  auto span_of = [](uint32_t j, uint32_t in, uint32_t outn) {
    const uint32_t a = static_cast<uint32_t>(uint64_t{j} * in / outn);
    const uint32_t b = static_cast<uint32_t>(uint64_t{j + 1} * in / outn);
    return std::pair<uint32_t, uint32_t>{a, std::min(std::max(a + 1, b), in)};
  };
  // The column ranges are the same for all output rows, so they are worked out once.
  std::vector<std::pair<uint32_t, uint32_t>> xs(out_width);
  for (uint32_t j = 0; j < out_width; ++j) xs[j] = span_of(j, width, out_width);
  const size_t row_bytes = size_t{width} * 4;
  for (uint32_t i = 0; i < out_height; ++i) {
    const auto [y0, y1] = span_of(i, height, out_height);
    for (uint32_t j = 0; j < out_width; ++j) {
      const auto [x0, x1] = xs[j];
      uint64_t r = 0, g = 0, b = 0, n = 0;
      for (uint32_t y = y0; y < y1; ++y) {
        const size_t begin = y * row_bytes + size_t{x0} * 4, end = y * row_bytes + size_t{x1} * 4;
        if (end > pixels.size()) break;  // this row and the ones below lie beyond the input
        for (size_t p = begin; p < end; p += 4) {
          r += pixels[p + ri];
          g += pixels[p + 1];
          b += pixels[p + bi];
          ++n;
        }
      }
      uint8_t* o = out.data() + (size_t{i} * out_width + j) * 3;
      // n counts only pixels really read, so a box cut off at the bottom still gets a true mean,
      // rounded down: 10 and 11 give 10.
      if (n) {
        o[0] = static_cast<uint8_t>(r / n);
        o[1] = static_cast<uint8_t>(g / n);
        o[2] = static_cast<uint8_t>(b / n);
      }
    }
  }
  return out;
}

}  // namespace encoder
