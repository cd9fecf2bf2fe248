/*
 * Packs an RGBA picture into a JPEG file with TurboJPEG and reports the outcome as one line on
 * standard error, "SHOT" on success and "SHOT FAIL" otherwise.
 */
#include "ui/save_screenshot.hpp"

#include <turbojpeg.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.hpp"

namespace widgets {

namespace {
void report(const std::string& line) {
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, out.data(), out.size());
}
}  // namespace

bool save_screenshot(std::span<const uint8_t> rgba, uint32_t width, uint32_t height,
                     const std::filesystem::path& path) {
  // JPEG stores each side in 16 bits, hence 65535; the bound also keeps the int casts below in
  // range.
  if (width < 1 || height < 1 || width > 65535 || height > 65535) {
    report("SHOT FAIL: picture size " + std::to_string(width) + "x" + std::to_string(height) + " out of range");
    return false;
  }
  // Widened to size_t first, as large sides times 4 overflow 32 bits. Surplus data is ignored.
  if (rgba.size() < size_t(width) * height * 4) {
    report("SHOT FAIL: picture data too short");
    return false;
  }
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i) {
    rgb[i * 3] = rgba[i * 4];
    rgb[i * 3 + 1] = rgba[i * 4 + 1];
    rgb[i * 3 + 2] = rgba[i * 4 + 2];
  }
  tjhandle tj = tjInitCompress();
  if (!tj) {
    report("SHOT FAIL: no JPEG encoder");
    return false;
  }
  // Starting from null lets TurboJPEG allocate the buffer, which tjFree must release.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, rgb.data(), int(width), 0, int(height), TJPF_RGB, &jpeg, &size, TJSAMP_420, 92,
                       TJFLAG_ACCURATEDCT);
  // Read before tjDestroy, since the message belongs to the handle.
  std::string err = rc != 0 ? std::string(tjGetErrorStr2(tj)) : std::string();
  tjDestroy(tj);
  if (rc != 0) {
    if (jpeg) tjFree(jpeg);
    report("SHOT FAIL: " + err);
    return false;
  }
  auto w = base::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(jpeg), size));
  // Freed only after the write, which reads straight from this buffer.
  tjFree(jpeg);
  if (!w) {
    report("SHOT FAIL: " + w.error().text());
    return false;
  }
  report("SHOT " + std::to_string(width) + "x" + std::to_string(height) + " -> " + path.string());
  return true;
}

}  // namespace widgets
