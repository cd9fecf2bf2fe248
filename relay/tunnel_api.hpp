// The tunnel API: POST /vn/org/tunnel/enrol (a device registers its key with a
// relay-signed credential) and POST /vn/org/tunnel/allow (a device fetches its
// signed allow-list and gate). Bodies come from the network and may be anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "relay/http_routes.hpp"
#include "relay/tunnel_sign.hpp"
#include "relay/tunnel_store.hpp"

namespace relay {

inline constexpr std::size_t kMaxTunnelBody = 128 * 1024;
inline constexpr int64_t kAllowClockSkew = 300;

struct TunnelApi {
  TunnelStore& store;
  const Signer& signer;
  std::function<int64_t()> now;  // Unix seconds
};

bool is_tunnel_api_path(std::string_view path);
ApiResponse handle_tunnel_api(const ApiRequest& req, TunnelApi& api);

// What the operator sees of a device's gate: "off" while the tunnel is switched off.
struct GateView {
  std::string gate;
  int64_t probe_left_s = 0;
};
GateView gate_view(const TunnelDevice& d, int64_t now);

}  // namespace relay
