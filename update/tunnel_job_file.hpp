// The service's one current tunnel enrol job in svc-private/tunnel-enrol.job: a
// folder only the service's account may open, the token sealed for that account.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace setup_service {

namespace fs = std::filesystem;

struct TunnelJob {
  std::string token;  // plain in memory, sealed in the file
  std::vector<int64_t> orgs;
  std::string id;
  uint64_t claimed_at = 0, exp = 0;
  uint32_t attempts = 0;
  uint64_t next_try = 0;
  bool operator==(const TunnelJob&) const = default;
};

// svc-private in the machine folder, else in the configuration folder.
fs::path private_dir();
base::Error path_error(const fs::path& path, std::string_view error);

// The file's text with `sealed_token` in place of the token.
std::string job_file_text(const TunnelJob& job, std::string_view sealed_token);
// The strict reader; `token` holds the sealed text as written.
std::optional<TunnelJob> parse_job_file(std::string_view text);

// The folder's permission steps (owner, reset, grant, no inheritance); 0 or an errno value. Tests put faults in.
struct FolderRights {
  std::function<int(const fs::path&)> set_owner, reset, grant, no_inheritance;
};
FolderRights real_folder_rights();

using LogLine = std::function<void(const std::string&)>;
// A damaged or foreign file is logged to both logs and the folder removed.
std::optional<TunnelJob> load_enrol_job(const fs::path& dir, const LogLine& service_log, const LogLine& install_log);
Status store_enrol_job(const TunnelJob& job, const fs::path& dir, const FolderRights& rights);
void delete_enrol_job(const fs::path& dir);

}  // namespace setup_service
