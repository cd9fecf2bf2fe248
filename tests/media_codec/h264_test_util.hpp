// Test helpers: a private configuration folder for the logs, NV12 test pictures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"

namespace h264_test {

// Luma as grey in place of the colour converter; refuses short input like the real one.
inline bool grey_rgba(std::span<const uint8_t> nv12, uint32_t w, uint32_t h, size_t stride, uint32_t rows,
               std::vector<uint8_t>& out) {
  if (stride < w || nv12.size() < stride * (std::max(rows, h) + (h + 1) / 2)) return false;
  out.resize(size_t(w) * h * 4);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) {
      uint8_t* p = &out[(size_t(r) * w + c) * 4];
      p[0] = p[1] = p[2] = nv12[r * stride + c];
      p[3] = 255;
    }
  return true;
}


// Points VN_CONFIG at a fresh folder so capture.log can be read back.
class LogDir {
 public:
  LogDir() {
    char tmpl[] = "/tmp/od-h264-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("VN_CONFIG", dir_.c_str(), 1);
  }
  ~LogDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string capture_log() const {
    auto r = base::read_file(dir_ / "capture.log");
    return r ? *r : std::string();
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

inline std::vector<uint8_t> uniform_nv12(uint32_t w, uint32_t h, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2, y);
  for (size_t i = size_t(w) * h; i + 1 < p.size(); i += 2) {
    p[i] = u;
    p[i + 1] = v;
  }
  return p;
}

// A moving pattern: diagonal luma bars shifted by `t`, slowly changing chroma.
inline std::vector<uint8_t> moving_nv12(uint32_t w, uint32_t h, uint32_t t) {
  std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t c = 0; c < w; ++c) p[size_t(r) * w + c] = uint8_t(16 + ((c + r + 4 * t) / 8 % 2) * 180 + (c * 7 + t) % 13);
  for (uint32_t r = 0; r < h / 2; ++r)
    for (uint32_t c = 0; c + 1 < w; c += 2) {
      p[size_t(w) * h + size_t(r) * w + c] = uint8_t(64 + (r + t) % 128);
      p[size_t(w) * h + size_t(r) * w + c + 1] = uint8_t(64 + (c + 2 * t) % 128);
    }
  return p;
}

}  // namespace h264_test
