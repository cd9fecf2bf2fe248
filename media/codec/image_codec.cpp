#include "media/codec/image_codec.hpp"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>

#include "media/codec/picture_limits.hpp"

namespace imagecodec {
namespace {

struct TjDecoder {
  tjhandle h = tjInitDecompress();
  ~TjDecoder() {
    if (h) tjDestroy(h);
  }
};

bool fits(uint64_t w, uint64_t h, uint32_t max_w, uint32_t max_h) {
  return w > 0 && h > 0 && w <= max_w && h <= max_h && picture::size_allowed(w, h);
}

std::optional<Picture> decode_jpeg(std::span<const uint8_t> bytes, uint32_t max_w, uint32_t max_h) {
  thread_local TjDecoder dec;
  if (!dec.h) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(bytes.data());
  const auto len = static_cast<unsigned long>(bytes.size());
  if (tjDecompressHeader3(dec.h, src, len, &w, &h, &subsamp, &colorspace) != 0) return std::nullopt;
  if (w <= 0 || h <= 0 || !fits(static_cast<uint64_t>(w), static_cast<uint64_t>(h), max_w, max_h)) return std::nullopt;
  Picture p;
  p.width = static_cast<uint32_t>(w);
  p.height = static_cast<uint32_t>(h);
  p.rgba.resize(size_t{p.width} * p.height * 4);
  // Progressive files with more than 500 scans are refused: they cost time out of proportion.
  if (tjDecompress2(dec.h, src, len, p.rgba.data(), w, w * 4, h, TJPF_RGBA, TJFLAG_LIMITSCANS) != 0) {
    // A warning still delivers a full picture; an error does not.
    if (tjGetErrorCode(dec.h) != TJERR_WARNING) return std::nullopt;
  }
  return p;
}

std::optional<Picture> decode_png(std::span<const uint8_t> bytes, uint32_t max_w, uint32_t max_h) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  if (!fits(img.width, img.height, max_w, max_h)) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGBA;
  Picture p;
  p.width = img.width;
  p.height = img.height;
  p.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  png_image_free(&img);
  return p;
}

}  // namespace

bool is_png(std::span<const uint8_t> b) {
  static constexpr uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  return b.size() >= 8 && std::memcmp(b.data(), sig, 8) == 0;
}

bool is_jpeg(std::span<const uint8_t> b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }

namespace {

void append_png(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

void no_flush(png_structp) {}

// The patch's colours as a palette and one index per pixel; false when it has more than 256.
// Screen patches mostly have few (typed text: two to a few dozen), and deflate then reads a
// third of the bytes, or an eighth and less at bit depths below 8.
bool palette_of(std::span<const uint8_t> rgb, size_t pixels, std::vector<png_color>& palette,
                std::vector<uint8_t>& index) {
  constexpr uint32_t kSlots = 1024;  // a power of two, well above 256 entries
  uint32_t key[kSlots];
  uint8_t at[kSlots];
  std::memset(key, 0xff, sizeof key);  // no 24-bit colour is all ones in 32 bits
  palette.clear();
  index.resize(pixels);
  uint32_t last = 0xffffffffu;
  uint8_t last_index = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* q = rgb.data() + i * 3;
    const uint32_t c = uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
    if (c != last) {
      uint32_t h = (c * 2654435761u) >> 22;
      while (key[h] != c && key[h] != 0xffffffffu) h = (h + 1) & (kSlots - 1);
      if (key[h] != c) {
        if (palette.size() == 256) return false;
        key[h] = c;
        at[h] = uint8_t(palette.size());
        palette.push_back(png_color{q[0], q[1], q[2]});
      }
      last = c;
      last_index = at[h];
    }
    index[i] = last_index;
  }
  return true;
}

// Screen patches: a patch of at most 256 colours (typed text, flat panels) is written with a
// palette, the same pixels, read by every PNG decoder; there the row filters only add
// entropy (a sixth more bytes than none on typed text). Patches of more colours (gradients,
// pictures) take the filter of the pixel to the left: on a desktop-like block a sixth of the
// bytes of none, in a third of the time. Level 5 rather than 7: on typed text about 15 %
// more bytes for a third of the time (the long chains of 7 cost 0.35 ms on a 64 x 64 patch),
// and a small hash table: a patch does not need a large one, and each patch clears it.
bool write_screen_png(std::span<const uint8_t> rgb, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
  thread_local std::vector<png_color> palette;
  thread_local std::vector<uint8_t> index;
  const bool indexed = palette_of(rgb, size_t{width} * height, palette, index);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, &out, append_png, no_flush);
  if (indexed) {
    const size_t n = palette.size();
    const int depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette.data(), int(n));
  } else {
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
  }
  png_set_filter(png, PNG_FILTER_TYPE_BASE, indexed ? PNG_FILTER_NONE : PNG_FILTER_SUB);
  png_set_compression_level(png, 5);
  png_set_compression_mem_level(png, 5);
  png_write_info(png, info);
  if (indexed) {
    png_set_packing(png);  // one index a byte in, packed to the bit depth by libpng
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, index.data() + size_t{y} * width);
  } else {
    for (uint32_t y = 0; y < height; ++y)
      png_write_row(png, const_cast<png_bytep>(rgb.data() + size_t{y} * width * 3));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> encode_png_rgb(std::span<const uint8_t> rgb, uint32_t width, uint32_t height,
                                                   PngContent content) {
  if (width == 0 || height == 0 || width > 0x7fffffffu / 3 || rgb.size() != size_t{width} * height * 3)
    return std::nullopt;
  if (content == PngContent::Screen) {
    std::vector<uint8_t> out;
    out.reserve(1024);
    if (!write_screen_png(rgb, width, height, out)) return std::nullopt;
    return out;
  }
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = width;
  img.height = height;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> out(PNG_IMAGE_PNG_SIZE_MAX(img));
  png_alloc_size_t size = out.size();
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<Picture> decode_rgba(std::span<const uint8_t> bytes, uint32_t max_width, uint32_t max_height) {
  if (is_png(bytes)) return decode_png(bytes, max_width, max_height);
  if (is_jpeg(bytes)) return decode_jpeg(bytes, max_width, max_height);
  return std::nullopt;
}

}  // namespace imagecodec
