#include "relay/tunnel_switch_watch.hpp"

#include <set>

namespace relay {

int TunnelSwitchWatch::poll() {
  int told = 0;
  if (auto mark = store_.change_mark(); mark != mark_ || mark.first < 0) {
    auto on = store_.enabled_vnids();
    if (!on) return 0;  // the store is busy: look again next time
    enabled_ = std::unordered_set<std::string>(on->begin(), on->end());
    mark_ = mark;
  }
  std::set<std::string> online;
  for (const auto& id : hub_.online_host_ids()) {
    online.insert(id);
    const bool on = enabled_.contains(id);
    auto it = seen_.find(id);
    if (it == seen_.end()) {
      seen_.emplace(id, on);  // first sight: the PC asks by itself at its start
      continue;
    }
    if (it->second == on) continue;
    it->second = on;
    if (hub_.notify_host(id, R"({"t":"tunnel_check"})")) ++told;
  }
  std::erase_if(seen_, [&](const auto& e) { return !online.contains(e.first); });
  return told;
}

}  // namespace relay
