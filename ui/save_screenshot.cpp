// PNG with stored (uncompressed) deflate blocks: a window picture is small and
// this keeps the user interface free of an image library.
#include "ui/save_screenshot.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace widgets {

namespace {

uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

void be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  be32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  be32(out, crc32(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

std::string encode(std::span<const uint8_t> rgba, uint32_t w, uint32_t h) {
  std::string raw;
  raw.reserve(size_t(h) * (size_t(w) * 4 + 1));
  for (uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgba.data() + size_t(y) * w * 4), size_t(w) * 4);
  }
  std::string z = "\x78\x01";
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(65535, raw.size() - pos);
    bool last = pos + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(char(n & 0xFF));
    z.push_back(char(n >> 8));
    z.push_back(char(~n & 0xFF));
    z.push_back(char((~n >> 8) & 0xFF));
    z.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  be32(z, (b << 16) | a);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

bool save_screenshot(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                     const std::filesystem::path& path) {
  std::string error;
  if (width == 0 || height == 0 || rgba.size() < size_t(width) * height * 4) {
    error = "empty picture";
  } else if (auto st = base::write_file_atomic(path, encode(rgba, width, height)); !st) {
    error = st.error().text();
  }
  if (!error.empty()) {
    std::fprintf(stderr, "SHOT FAIL: %s\n", error.c_str());
    return false;
  }
  std::fprintf(stderr, "SHOT %ux%u -> %s\n", width, height, path.string().c_str());
  return true;
}

}  // namespace widgets
