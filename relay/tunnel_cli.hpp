// The operator's tunnel commands on a relay data folder:
//   od-relay tunnel VERB --data DIR --device ID [...]
#pragma once

namespace relay {

// True when argv names the tunnel commands; they then own the process's exit code.
bool is_tunnel_command(int argc, char** argv);
int run_tunnel_command(int argc, char** argv);
const char* tunnel_usage_text();

}  // namespace relay
