// A monitor's rectangle on the virtual desktop.
#pragma once

#include <cstdint>
#include <string>

namespace hostside {

struct ScreenRect {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// "ScreenRect { x: 0, y: 0, w: 1920, h: 1080 }"
std::string to_log(const ScreenRect& r);

struct Point {
  int32_t x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

}  // namespace hostside
