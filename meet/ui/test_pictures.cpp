/*
 * Computes checkerboard pixels, uploads them as textures and shares the handles among the pictures
 * of a fixed test meeting.
 */
#include "meet/ui/test_pictures.hpp"

#include <string>

#include "meet/ui/texture.hpp"

namespace meetwindow {

TestPattern test_pattern(uint32_t width, uint32_t height, uint8_t v) {
  TestPattern p;
  p.width = width;
  p.height = height;
  p.rgba.assign(size_t(width) * height * 4, 0);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Seed 90 gives even cells (90, 90, 165) and odd ones (165, 90, 90).
      bool odd = ((x / 32) + (y / 32)) % 2 == 1;
      uint8_t r = odd ? uint8_t(255 - v) : v;
      p.rgba[i++] = r;
      p.rgba[i++] = v;
      p.rgba[i++] = uint8_t(255 - r);
      p.rgba[i++] = 255;
    }
  }
  return p;
}

namespace {

TextureRef load_pattern(const TestPatternSpec& s) {
  TestPattern p = test_pattern(s.width, s.height, s.seed);
  return load_texture(std::string(s.name), p.rgba, p.width, p.height);
}

}  // namespace

MeetPictures test_pictures() {
  TextureRef cam = load_pattern(kTestCamera);
  TextureRef screen = load_pattern(kTestScreen);
  MeetPictures pics;
  pics.own_camera = cam;
  // All six entries share one texture handle with the own camera, so the pattern is uploaded once
  // for them.
  for (uint64_t n = 1; n <= 6; ++n) pics.cameras[n] = cam;
  pics.screens[1] = screen;
  pics.screens[2] = load_pattern(kTestScreen43);
  return pics;
}

}  // namespace meetwindow
