// Tells a host "tunnel_check" when the operator switches its PC's tunnel on or off (the
// switch lives in relay.db, where the operator command writes it). A PC that is offline
// then, or whose connection ends before it acts, is told on its next registration: the
// check stays owed until the PC asks about its tunnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "relay/hub.hpp"
#include "relay/tunnel_store.hpp"

namespace relay {

class TunnelSwitchWatch {
 public:
  TunnelSwitchWatch(Hub& hub, TunnelStore& store) : hub_(hub), store_(store) {}
  // One look at the switches and the owed checks; returns how many hosts were told.
  int poll();
  // The PC got the relay's answer about its tunnel: nothing is owed to it any more.
  void asked(const std::string& id) { owed_.erase(id); }

 private:
  Hub& hub_;
  TunnelStore& store_;
  // The switched-on devices as of `mark_`: one query when relay.db changed, not one per
  // online host every poll (a thousand hosts would stall the loop for tens of ms).
  std::unordered_set<std::string> enabled_;
  std::optional<std::pair<int64_t, int64_t>> mark_;
  // By device ID: the host registration last told (0: none yet).
  std::unordered_map<std::string, uint64_t> owed_;
};

}  // namespace relay
