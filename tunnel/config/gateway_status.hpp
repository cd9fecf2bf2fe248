// The gateway-status task of the tunnel service: turns each change of the agent's
// published status into audit lines and the gateway-authentication record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "tunnel/config/agent_run.hpp"
#include "tunnel/config/gateway_auth.hpp"

namespace service {

struct StatusAudit {
  std::filesystem::path dir;
  agent::AgentStatus prev;
  gateway_auth::Tracker tracker;
};

// One status change, `now` in whole seconds since 1970. `ask_check` asks the
// allow-list loop for an immediate check (a port the local list lacks).
void status_changed(StatusAudit& t, const agent::AgentStatus& next, uint64_t now, const std::function<void()>& ask_check);

// The audit lines of one ports report.
void audit_ports(const agent::PortsReport& r);

}  // namespace service
