// Checkerboard test patterns and the picture set the UI self-tests show in the
// meeting window, the compact window and the pre-join preview.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"

namespace meetwindow {

struct TestPattern {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;  // unmultiplied alpha, rows from the top
};

// 32 x 32 cells; red v or 255 - v by cell parity, green v, blue 255 - red.
TestPattern test_pattern(uint32_t width, uint32_t height, uint8_t seed);

struct TestPatternSpec {
  std::string_view name;
  uint32_t width, height;
  uint8_t seed;
};
inline constexpr TestPatternSpec kTestCamera{"pruef_kam", 640, 360, 'Z'};
inline constexpr TestPatternSpec kTestScreen{"pruef_schirm", 1920, 1080, '('};
inline constexpr TestPatternSpec kTestScreen43{"pruef_schirm43", 1600, 1200, '<'};

// The own picture and participants 1 to 6 show "pruef_kam"; participant 1
// shares "pruef_schirm", participant 2 "pruef_schirm43". Builds and uploads all
// three patterns on every call.
MeetPictures test_pictures();

}  // namespace meetwindow
