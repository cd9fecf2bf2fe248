// svc-owner-org.json: the organisation that owns this PC as the service last
// learned it, sealed for the service's account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace setup_service {

struct StoredOrg {
  uint64_t org = 0;  // 0: none
  uint64_t checked_at = 0;
  bool operator==(const StoredOrg&) const = default;
};

// In the machine folder, else in the configuration folder.
std::filesystem::path owner_org_path();
// Failures go to `log` (both logs, service log first, at the caller's end).
void store_owner_org(const std::filesystem::path& file, uint64_t org, uint64_t checked_at,
                     const std::function<void(const std::string&)>& log);
std::optional<StoredOrg> load_owner_org(const std::filesystem::path& file);

}  // namespace setup_service
