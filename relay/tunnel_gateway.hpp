// od-relay's tunnel gateway: a TLS 1.3 listener for od-tunnel agents that knows
// devices by the key pins of the relay's device table, hands each its signed port
// list, keeps its session alive with pings, and carries connections accepted on
// operator-given listeners to a device's local ports.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace relay {

struct TunnelExpose {
  std::string listen;  // HOST:PORT
  std::string device;  // digits
  uint16_t port_id = 0;
};

struct GatewayOptions {
  std::optional<std::string> listen;  // --gateway HOST:PORT
  std::vector<TunnelExpose> exposes;  // --tunnel-expose LISTEN=DEVICE:PORT_ID
};

// Takes --gateway and every --tunnel-expose out of argv (argc shrinks).
Result<GatewayOptions> take_gateway_options(int& argc, char** argv);
// The pin ("sha256:<hex>") of the gateway key in `data_dir`, the key made there first when
// missing: the same key the gateway serves with, so a build can carry its pin.
Result<std::string> gateway_pin(const std::filesystem::path& data_dir);
// Parses "LISTEN=DEVICE:PORT_ID".
Result<TunnelExpose> parse_expose(std::string_view text);

class TunnelGateway {
 public:
  // Serves on its own thread until destroyed; prints its address, key pin and listeners on stderr.
  static Result<std::unique_ptr<TunnelGateway>> start(const GatewayOptions& o, const std::filesystem::path& data_dir);
  ~TunnelGateway();

  uint16_t port() const;
  std::string pin() const;
  std::vector<uint16_t> expose_ports() const;

  struct Impl;

 private:
  explicit TunnelGateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace relay
