// Tells an online host "tunnel_check" when the operator switches its PC's tunnel
// on or off (the switch lives in relay.db, where the operator command writes it).
#pragma once

#include <map>
#include <memory>
#include <string>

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
};

// Polls every 2 s on the server's thread for as long as the returned handle lives.
std::shared_ptr<void> watch_tunnel_switches(boost::asio::io_context& ioc, Hub& hub, TunnelStore& store);

}  // namespace relay
