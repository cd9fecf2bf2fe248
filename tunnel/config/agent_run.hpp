// The tunnel agent: keeps one connection to one of the organisation's gateways,
// serves the streams the gateway opens, and publishes what it is doing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "tunnel/config/allow_loop.hpp"
#include "tunnel/config/config.hpp"
#include "tunnel/config/port_context.hpp"
#include "tunnel/config/watch.hpp"
#include "tunnel/proto/pin.hpp"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace agent {

using Ms = std::chrono::milliseconds;

struct AgentStatus {
  std::optional<std::string> connected;
  std::optional<std::string> last_error;
  std::optional<PortsReport> ports_report;
  uint64_t connects = 0;
  uint64_t auth_rejections = 0;
  bool gate_closed = false;
  bool operator==(const AgentStatus&) const = default;
};

enum class Level { Debug, Info, Warn, Error };

struct AgentConfig {
  pin::Identity identity;
  std::vector<std::string> gateways;
  std::vector<pin::Fp> pins;
  Ms connect_timeout{10'000};
  Ms heartbeat_timeout{40'000};
  Ms backoff_initial{500};
  Ms backoff_max{30'000};
  Ms gate_wait{10'000};
  config::PortMap ports;
  allow::Watch<config::PortMap>* local_ports = nullptr;  // absent: `ports` never changes
  allow::Watch<Gate>* gate = nullptr;                    // absent: never waits for a gate

  // Fixed by the protocol; tests shorten them.
  Ms handshake_timeout{10'000};
  Ms stream_request_timeout{10'000};
  Ms stream_connect_timeout{5'000};
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  std::function<double()> random;  // uniform in [0, 1); a real random source when empty
  // Diagnostic lines; none is formatted without it.
  std::function<void(Level, const std::string&)> log;
};

using StatusWatch = allow::Watch<AgentStatus>;

// Starts the agent on its own strand of `ioc`; `done` runs once it returned: ok after
// stop, the error when its TLS configuration cannot be built. `status` and `stop`
// must outlive it; set them only while `ioc` exists.
void spawn_run(boost::asio::io_context& ioc, AgentConfig cfg, StatusWatch& status, allow::Watch<bool>& stop,
               std::function<void(Status)> done);

}  // namespace agent
