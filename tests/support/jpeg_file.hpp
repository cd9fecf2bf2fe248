// A JPEG file (a screenshot of the screenshot mode) read into RGB pixels.
#pragma once

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace testsupport {

struct Jpeg {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  // Callers keep x in 0..w-1 and y in 0..h-1; with w = 4, at(1, 2) reads from byte (2 * 4 + 1) * 3
  // = 27.
  std::array<int, 3> at(int x, int y) const {
    size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

// A file that cannot be opened yields no bytes, so the header call fails and the result is
// nullopt.
inline std::optional<Jpeg> decode_jpeg_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  tjhandle tj = tjInitDecompress();
  Jpeg j;
  int sub, cs;
  bool ok = tjDecompressHeader3(tj, data.data(), data.size(), &j.w, &j.h, &sub, &cs) == 0;
  if (ok) {
    j.rgb.resize(size_t(j.w) * size_t(j.h) * 3);
    // Pitch 0 means rows without padding, the layout at() counts on.
    ok = tjDecompress2(tj, data.data(), data.size(), j.rgb.data(), j.w, 0, j.h, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return j;
}

}  // namespace testsupport
