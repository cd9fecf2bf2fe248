// The cameras of this machine for the device choice and the command line, and
// the meeting screens' device lists.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/camera_device.hpp"
#include "platform/dshow_graph.hpp"

namespace meetcam {

struct CameraEntry {
  std::string name;
  std::string id;  // capture device: its link; DirectShow: "ds:" + path (or name)
};

struct DeviceLists {
  std::vector<std::string> microphones, cameras, speakers;
};

struct DeviceListSlot {
  std::mutex mu;
  DeviceLists lists;
};

std::vector<CameraEntry> list_cameras();
std::vector<CameraEntry> list_cameras(camdev::DeviceLayer& layer, dshow::GraphBackend& dshow);

// The kernel's names of the video devices (sysfs), one per device, for when no
// camera interface lists any.
std::vector<std::string> powershell_cameras();
std::vector<std::string> powershell_cameras(const std::filesystem::path& sysfs_root);
// The line rules: UTF-8 with U+FFFD for bad bytes, split at line feeds, trimmed, empty lines dropped.
std::vector<std::string> name_lines(std::string_view text);

void refresh_device_lists(DeviceListSlot& slot);
void refresh_device_lists(DeviceListSlot& slot, camdev::DeviceLayer& layer, dshow::GraphBackend& dshow,
                          const std::filesystem::path& sysfs_root);

}  // namespace meetcam
