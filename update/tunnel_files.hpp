// The small files between ondara and the tunnel program as the service's tunnel
// job reads and writes them: the device pin, the wake file, the gateway refusal
// record, the ages of the key and of a running enrolment, the host's trigger file
// and published ID, and ondara's own lines in the tunnel's audit log. Every
// failure becomes the neutral result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "update/tunnel_pin.hpp"

namespace setup_service {

namespace fs = std::filesystem;

struct GatewayAuthRecord {
  uint64_t consecutive = 0, first_ts = 0, last_ts = 0;
  bool operator==(const GatewayAuthRecord&) const = default;
};

std::optional<std::string> device_pin(const fs::path& data_dir);

bool write_wake_flag(const fs::path& data_dir);
std::optional<GatewayAuthRecord> parse_gateway_auth(std::string_view text);
std::optional<GatewayAuthRecord> read_gateway_auth(const fs::path& data_dir);
// Enrolled, and device.key written no earlier than 2 s before `t`.
bool device_key_since(const fs::path& data_dir, uint64_t t);
// enrol-request.json written less than 900 s ago.
bool enrol_running(const fs::path& data_dir, const base::Clock& clock);
// True when the trigger file was there and is gone now; a file that stays is logged.
bool take_tunnel_check_flag(const fs::path& flag, const std::function<void(const std::string&)>& service_log);
// state.json's `id` while the state is at most 120 s old, else empty.
std::string published_pc_id(std::string_view state_json, const base::Clock& clock);

// {"detail":…,"event":…,"ts":…,"v":"ondara 0.42.60"} and a line feed, appended to audit.log.
std::string audit_line(std::string_view event, const nlohmann::json& detail, const base::Clock& clock);
void audit(const fs::path& data_dir, std::string_view event, const nlohmann::json& detail, const base::Clock& clock);

}  // namespace setup_service
