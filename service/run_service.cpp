#include "service/run_service.hpp"

#include <cstdlib>

#include "base/clock.hpp"
#include "platform/service_host.hpp"
#include "service/service_main.hpp"
#include "service/supervise.hpp"

namespace service {

int run_service_command() {
  ServiceHooks hooks;
  // The update flow's leftovers, job step and update loop belong to the updater;
  // until it is built the service runs without them.
  hooks.supervise_agent = [] {
    auto world = real_world();
    LoopHooks lh;
    lh.stop = stop_requested;
    lh.take_session_change = take_session_change;
    supervise_agent(*world, *base::system_clock(), lh);
  };
  hooks.kill_agent = kill_agent;
  bool connected = std::getenv("OD_SERVICE_FD") != nullptr;
  run_dispatcher(hooks);
  return connected ? 0 : 1;
}

}  // namespace service
