// The update work of the service, put together from the update code and the
// service's own parts (its log, its processes, its stop flags).
#pragma once

#include <functional>
#include <string>

#include "service/logs.hpp"
#include "update/service_update.hpp"

namespace main {

// The real world of the service's update thread.
update::ServiceUpdateWorld service_update_world();
// Fills the service's update parts (leftover clean-up, update thread) and the restart deleter.
void install_update_parts();
// The installer's tunnel step: the tunnel folder, its program (rewritten only when it differs
// from the carried one), its service registered, an enrolled PC's tunnel set to start.
void install_tunnel_block(setup::InstallLog& log);
// state.json shows a remote session written less than 30 s ago.
bool live_remote_session();
// "'text'" for the shell, single quotes inside escaped.
std::string shell_quoted(std::string_view text);

}  // namespace main
