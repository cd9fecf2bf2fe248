// The command line's camera tools: --kameraliste and --camtest.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_tools {

// Prints every listed camera as "name<TAB>id".
int list_cameras();

// --camtest [CAMERA] [WIDTHxHEIGHT] [FPS] [FOLDER]: the camera diagnosis,
// 640 x 360 at 15 fps into "." unless the arguments say otherwise.
int camera_test(const std::vector<std::string>& args, size_t position);

struct CamTestArgs {
  std::string camera;  // empty: the first camera
  uint32_t width = 640, height = 360, fps = 15;
  std::string folder = ".";
};
CamTestArgs parse_camtest(const std::vector<std::string>& args, size_t position);

}  // namespace cli_tools
