// The command line's camera diagnosis: opens a camera step by step as the
// camera thread does, reports every decision and saves the first usable picture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/camera_device.hpp"

namespace meetcam {

std::string diagnose_camera(const std::optional<std::string>& camera, uint32_t width, uint32_t height, uint32_t fps,
                            const std::string& folder);
std::string diagnose_camera(camdev::DeviceLayer& layer, const std::optional<std::string>& camera, uint32_t width,
                            uint32_t height, uint32_t fps, const std::string& folder);

}  // namespace meetcam
