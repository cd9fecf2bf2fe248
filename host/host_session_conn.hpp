// A session carried on a relay connection of its own, the tunnel the relay opens
// for an incoming request.
#pragma once

#include <memory>
#include <string>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "net/relay_msg.hpp"

namespace hostside {

// One session carried on a tunnel of its own; lowers tunnel_count when it ends.
struct TunnelStart {
  std::shared_ptr<app_core::HostState> shared;
  std::string secret;
  net::Incoming incoming;
  std::shared_ptr<base::Clock> clock = base::system_clock();
};
void session_tunnel(TunnelStart start);

}  // namespace hostside
