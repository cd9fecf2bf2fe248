// The supervision's real world: login sessions from utmp (or a JSON fixture
// named by OD_SESSIONS), the agent started as the session's user, and the
// process-wide agent slot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "service/supervise.hpp"

namespace service {

// The real world: sessions from utmp (with nobody at a display, the console is session 1
// at its logon screen), or from the JSON fixture named by OD_SESSIONS.
std::unique_ptr<AgentWorld> real_world();
// Ends the agent in the process-wide slot; safe from any thread.
void kill_agent();
// The session list as the service sees it (fixture or utmp).
std::vector<UserSession> current_sessions();
std::optional<uint32_t> current_console_session();
// Starts `argv` as the session's user (root on the greeter's display when `system`).
Result<pid_t> spawn_in_session(const UserSession* session, bool system, const std::vector<std::string>& argv);

}  // namespace service
