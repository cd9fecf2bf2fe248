/*
 * Lists the cameras and runs the camera diagnosis from the command line. parse_camtest sorts the
 * words after the switch by their form, not their place, and camera_test passes the result to
 * meetcam::diagnose_camera. The text that comes back decides what is still printed and which exit
 * code is given.
 */
#include "diag/cli_camera.hpp"

#include <charconv>
#include <cstdio>
#include <optional>

#include "media/codec/meetcam_diagnose.hpp"
#include "media/codec/meetcam_list.hpp"
#include "media/codec/meetcam_reader.hpp"

namespace cli_tools {
namespace {

std::optional<uint32_t> number(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

CamTestArgs parse_camtest(const std::vector<std::string>& args, size_t position) {
  CamTestArgs a;
  bool camera_set = false;
  for (size_t i = position + 1; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.rfind("--", 0) == 0) break;
    // A word that fails as a size falls through to the later tests. "1280x720 30 Cam out" sets
    // size, rate, camera and folder, while "1x1" is below the minimum of 2 and becomes a name.
    auto x = s.find('x');
    if (x != std::string::npos) {
      auto w = number(std::string_view(s).substr(0, x)), h = number(std::string_view(s).substr(x + 1));
      if (w && h && *w >= 2 && *h >= 2 && *w <= 8192 && *h <= 8192) {
        a.width = *w;
        a.height = *h;
        continue;
      }
    }
    if (auto f = number(s); f && *f <= 1000) {
      a.fps = *f;
      continue;
    }
    if (!camera_set) {
      a.camera = s;
      camera_set = true;
    } else {
      a.folder = s;
    }
  }
  return a;
}

int list_cameras() {
  for (auto& e : meetcam::list_cameras()) std::printf("%s\t%s\n", e.name.c_str(), e.id.c_str());
  return 0;
}

int camera_test(const std::vector<std::string>& args, size_t position) {
  auto a = parse_camtest(args, position);
  std::optional<std::string> camera;
  if (!a.camera.empty()) camera = a.camera;
  std::string result = meetcam::diagnose_camera(camera, a.width, a.height, a.fps, a.folder);
  // The report's lines are printed as they are made; a failure text ends without a line feed.
  if (!result.empty() && result.back() != '\n') {
    // Only the part after the last line feed is still unprinted. A text without any line feed
    // gives 1.
    auto nl = result.rfind('\n');
    std::printf("%s\n", result.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
    return nl == std::string::npos ? 1 : 0;
  }
  return 0;
}

}  // namespace cli_tools
