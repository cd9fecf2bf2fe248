// The machine's V4L2 capture devices.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera_device.hpp"

namespace camdev {

std::shared_ptr<DeviceLayer> v4l2_layer();
// Names in <root>/*/name (the kernel's video devices), in path order, raw file texts.
std::vector<std::string> sysfs_video_names(const std::filesystem::path& root = "/sys/class/video4linux");

// "<message> (0x<code>)" of an errno value.
std::string errno_text(int err);

}  // namespace camdev
