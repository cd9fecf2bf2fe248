/*
 * Builds the camera list and the three name lists for audio and video devices. Capture devices
 * come first; DirectShow devices are added only under names not yet listed. The overloads without
 * backends use the system ones, the others take them as arguments. Names read from sysfs stand in
 * when no camera is listed, and refresh_device_lists stores the finished lists in a slot guarded
 * by its mutex.
 */
#include "media/codec/meetcam_list.hpp"

#include "base/utf8.hpp"
#include "media/codec/meetcam_hooks.hpp"
#include "media/codec/meetcam_reader.hpp"
#include "platform/v4l2_camera.hpp"

namespace meetcam {

std::vector<CameraEntry> list_cameras() {
  auto ds = dshow::system_backend();
  return list_cameras(*camdev::system_layer(), *ds);
}

std::vector<CameraEntry> list_cameras(camdev::DeviceLayer& layer, dshow::GraphBackend& ds) {
  ensure_media_foundation();
  std::vector<CameraEntry> out;
  for (auto& d : layer.devices()) out.push_back({d.name, d.link});
  std::vector<CameraEntry> dse;
  if (ds.open_enumerator()) {
    while (auto d = ds.next_device()) {
      if (!d->bag) continue;
      // A device without a path is identified by its name, giving "ds:" plus that name.
      std::string path = d->device_path.empty() ? d->friendly_name : d->device_path;
      if (d->friendly_name.empty() && path.empty()) continue;
      dse.push_back({d->friendly_name, "ds:" + path});
    }
  }
  ds.release();
  for (auto& e : dse) {
    bool dup = false;
    // The list grows as this runs, so two DirectShow devices of one name also end up as one entry.
    for (auto& o : out)
      if (base::ascii_iequal(o.name, e.name)) {
        dup = true;
        break;
      }
    if (!dup) out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> name_lines(std::string_view text) {
  std::string clean = base::utf8_encode(base::utf8_decode(text));
  std::vector<std::string> out;
  size_t pos = 0;
  // Position equal to the size still gets a pass, which ends with pos one past it; "a\n\nb" gives
  // "a" and "b".
  while (pos <= clean.size()) {
    size_t nl = clean.find('\n', pos);
    if (nl == std::string::npos) nl = clean.size();
    auto line = base::trim_unicode(std::string_view(clean).substr(pos, nl - pos));
    if (!line.empty()) out.emplace_back(line);
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> powershell_cameras() { return powershell_cameras("/sys/class/video4linux"); }

std::vector<std::string> powershell_cameras(const std::filesystem::path& root) {
  std::string all;
  for (auto& n : camdev::sysfs_video_names(root)) {
    all += n;
    all += '\n';
  }
  return name_lines(all);
}

void refresh_device_lists(DeviceListSlot& slot) {
  auto ds = dshow::system_backend();
  refresh_device_lists(slot, *camdev::system_layer(), *ds, "/sys/class/video4linux");
}

void refresh_device_lists(DeviceListSlot& slot, camdev::DeviceLayer& layer, dshow::GraphBackend& ds,
                          const std::filesystem::path& root) {
  DeviceLists l;
  l.microphones = audio_input_names();
  l.cameras = powershell_cameras(root);
  auto entries = list_cameras(layer, ds);
  if (!entries.empty()) {
    l.cameras.clear();
    for (auto& e : entries) l.cameras.push_back(e.name);
  }
  l.speakers = audio_output_names();
  // Devices are queried before the lock is taken, so users of the slot wait only for the move.
  std::lock_guard lk(slot.mu);
  slot.lists = std::move(l);
}

}  // namespace meetcam
