// A partner record as the account device sync exchanges it: never the saved password.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "contacts/partners/partners.hpp"

namespace partners {

struct SyncDevice {
  std::string id, name, group, note;
  bool favorite = false;
  uint64_t last = 0;
  uint32_t count = 0;
  uint64_t seconds = 0;
  uint64_t at = 0;  // change time, Unix seconds
  bool deleted = false;
  bool operator==(const SyncDevice&) const = default;
};

// One record per partner in stored order, tombstones included; `at` falls back to `last`.
std::vector<SyncDevice> to_sync_devices(const std::vector<Partner>& entries);

}  // namespace partners
