// Tells an online host "tunnel_check" when the operator switches its PC's tunnel
// on or off (the switch lives in relay.db, where the operator command writes it).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "relay/hub.hpp"
#include "relay/tunnel_store.hpp"

namespace boost::asio {
class io_context;
}

namespace relay {

class TunnelSwitchWatch {
 public:
  TunnelSwitchWatch(Hub& hub, TunnelStore& store) : hub_(hub), store_(store) {}
  // One look at the online hosts' switches; returns how many hosts were told.
  int poll();

 private:
  Hub& hub_;
  TunnelStore& store_;
  std::map<std::string, bool> seen_;  // by host ID, while online
  // The switched-on devices as of `mark_`: one query when relay.db changed, not one per
  // online host every poll (a thousand hosts would stall the loop for tens of ms).
  std::unordered_set<std::string> enabled_;
  std::optional<std::pair<int64_t, int64_t>> mark_;
};

// Polls every 2 s on the server's thread for as long as the returned handle lives.
std::shared_ptr<void> watch_tunnel_switches(boost::asio::io_context& ioc, Hub& hub, TunnelStore& store);

}  // namespace relay
