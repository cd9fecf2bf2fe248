// Small pieces of the host session: the session limit, numeric environment
// switches, the viewer's address and name as the relay reports them, and the
// monitor list offered to a viewer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "host/authguard_names.hpp"  // hostside::clean_text
#include "proto/msg.hpp"

namespace hostside {

// "+"-prefixed or plain decimal digits within 64 bits; none otherwise.
std::optional<uint64_t> parse_decimal(std::string_view text);

uint32_t max_sessions();
uint64_t env_number(const char* name, uint64_t fallback);

std::string peer_address(const nlohmann::json& incoming);
// The cleaned one-line label of who asks (the identity's label).
std::string clean_peer_name(std::string_view identity_label);

// A monitor as the capture layer lists it (primary first).
struct CapturedMonitor {
  std::string name;
  uint32_t w = 0, h = 0;
  bool primary = false;
};
std::vector<proto::MonitorInfo> monitor_choices(const std::vector<CapturedMonitor>& monitors);

}  // namespace hostside


