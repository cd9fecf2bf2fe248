// Which offered gateway ports a session may reach: the gateway's list meets the
// device's local map; the result is shared with the stream tasks and reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "tunnel/config/config.hpp"
#include "tunnel/proto/handshake.hpp"

namespace ports {

struct Dropped {
  uint16_t port_id = 0;
  uint16_t target_port = 0;
  std::string reason;  // "not_in_local_config" or "target_port_mismatch"
  bool operator==(const Dropped&) const = default;
};

struct Intersection {
  std::map<uint16_t, config::SocketAddr> active;
  std::vector<Dropped> dropped;      // offered order
  std::vector<uint16_t> unused_local;  // ascending
};

Intersection intersect(const std::vector<PortEntry>& offered, const config::PortMap& local);

}  // namespace ports

namespace agent {

struct PortsReport {
  std::string gateway;
  std::vector<std::pair<uint16_t, uint16_t>> active;  // port id, local port
  std::vector<ports::Dropped> dropped;
  std::vector<uint16_t> unused_local;
  uint64_t generation = 0;
  bool operator==(const PortsReport&) const = default;
};

using ActiveMap = std::map<uint16_t, config::SocketAddr>;

class Ctx {
 public:
  // One modification of the agent status's report slot; every reader wakes once.
  using ModifyReport = std::function<void(const std::function<void(std::optional<PortsReport>&)>&)>;
  using Warn = std::function<void(const std::string&)>;

  Ctx(std::string gateway, config::PortMap local, ModifyReport modify, Warn warn = {});

  void apply(std::vector<ports::PortEntry> entries);
  void set_local(config::PortMap local);
  void recompute();
  std::optional<config::SocketAddr> lookup(uint16_t port_id) const;

  const std::string& gateway() const { return gateway_; }

 private:
  const std::string gateway_;
  mutable std::shared_mutex local_mu_, offered_mu_, active_mu_;
  config::PortMap local_;
  std::vector<ports::PortEntry> offered_;
  std::shared_ptr<const ActiveMap> active_ = std::make_shared<ActiveMap>();
  ModifyReport modify_;
  Warn warn_;
};

}  // namespace agent
