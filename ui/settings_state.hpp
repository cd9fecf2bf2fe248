// The Settings page's record: the open tab, the sound devices, the organisation's status,
// the appearance and the update row.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/appearance.hpp"
#include "base/result.hpp"
#include "ui/app_parts.hpp"

namespace app_settings {
struct Forms;
}
namespace app_update {
struct WindowUpdates;
}

namespace app_core {

struct OrgStatus {
  std::string enrolled_at, owner_org, vnid;
  bool owned = false;
};

struct SettingsPageState {
  uint8_t settings_tab = 0;
  std::vector<std::string> input_devices, output_devices;
  std::string default_input = "-", default_output = "-";
  std::shared_ptr<Slot<base::Result<OrgStatus>>> org_status = std::make_shared<Slot<base::Result<OrgStatus>>>();
  std::optional<base::Result<OrgStatus>> org_status_value;  // the last answer taken
  bool org_status_requested = false;
  std::string org_error;  // a query that could not start
  uint32_t device_list_reads = 0;
  // The sound devices as a worker read them (the sound server may take its time to answer).
  struct DeviceListsRead {
    std::vector<std::string> inputs, outputs;
    std::string default_input, default_output;
  };
  std::shared_ptr<Slot<DeviceListsRead>> device_lists = std::make_shared<Slot<DeviceListsRead>>();
  bool device_read_pending = false;
  std::shared_ptr<app_settings::Forms> forms;  // the sections' inputs, made on first use
  main::Appearance appearance;
  uint32_t appearance_saves = 0;
  bool uninstall_open = false;
  // The update status, the offered release and the seams of the about section's update row.
  std::shared_ptr<app_update::WindowUpdates> updates;
};

}  // namespace app_core
