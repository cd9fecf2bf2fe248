// A fixture for tests against the real X server of DISPLAY: drawing on the root window,
// monitor layouts, test windows, and a private configuration folder for capture.log.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/capture/capturer.hpp"

struct _XDisplay;

namespace capture::testing {

class X11Test : public ::testing::Test {
 public:
  static uint32_t pattern_rgb(int dx, int dy);

 protected:
  void SetUp() override;
  void TearDown() override;

  _XDisplay* dpy() const { return dpy_; }
  uint64_t root() const;

  // Fills a rectangle of the root window with 0xRRGGBB and waits until the server has it.
  void fill(int x, int y, int w, int h, uint32_t rgb);
  // Puts a picture with a different colour in every pixel; pattern_rgb gives the colour.
  void put_pattern(int x, int y, int w, int h);

  // Adds a monitor region (removed again after the test).
  void add_monitor(const std::string& name, int x, int y, unsigned w, unsigned h, bool primary);
  void remove_monitor(const std::string& name);

  // A plain top-level window of this process with a background colour, mapped.
  uint64_t make_window(int x, int y, unsigned w, unsigned h, uint32_t rgb, const std::string& title);

  std::string capture_log() const;

  std::filesystem::path config_dir_;

 private:
  _XDisplay* dpy_ = nullptr;
  std::vector<std::string> monitors_;
  std::vector<uint64_t> windows_;
};

// 0xRRGGBB of the pixel at (x, y) of a frame, whatever its byte order.
uint32_t rgb_at(const CapturedFrame& f, uint32_t x, uint32_t y);

// Whether the union of `rects` covers the rectangle.
bool covers(const std::vector<DirtyRect>& rects, DirtyRect want);

}  // namespace capture::testing
