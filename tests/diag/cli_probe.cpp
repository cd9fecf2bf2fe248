// Runs the console viewer as `ondara --connect` would, with the relay from VN_RELAY
// and no pause after a failure.
#include <cstdlib>
#include <string>
#include <vector>

#include "app/host_state.hpp"
#include "diag/cli_session.hpp"

int probe_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  app_core::HostStateInit init;
  if (const char* relay = std::getenv("VN_RELAY")) init.relay_url = relay;
  auto shared = app_core::make_host_state(std::move(init));
  size_t position = 1;
  while (position < args.size() && args[position] != "--connect") ++position;
  cli_session::ConnectOptions o;
  o.failure_wait = std::chrono::milliseconds(0);
  return cli_session::connect(position, args, shared, o);
}
