// Version, configuration folder, published state and consent mode.
#pragma once

namespace cli_tools {

// --status: version, configuration folder, the agent's published state, consent mode.
int print_status();

}  // namespace cli_tools
