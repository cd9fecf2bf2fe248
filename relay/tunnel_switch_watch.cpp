#include "relay/tunnel_switch_watch.hpp"

namespace relay {

int TunnelSwitchWatch::poll() {
  if (auto mark = store_.change_mark(); mark != mark_ || mark.first < 0) {
    auto on = store_.enabled_devices();
    if (!on) return 0;  // the store is busy: look again next time
    std::unordered_set<std::string> now;
    for (const auto& d : *on) {
      now.insert(d.vnid);
      // What changed while the relay was down is unknown; a PC switched on that has not
      // enrolled gets its token only by asking.
      if (!mark_ && !d.keyed) owed_.try_emplace(d.vnid, 0);
    }
    if (mark_) {
      for (const auto& id : now)
        if (!enabled_.contains(id)) owed_[id] = 0;
      for (const auto& id : enabled_)
        if (!now.contains(id)) owed_[id] = 0;
    }
    enabled_ = std::move(now);
    mark_ = mark;
  }
  int told = 0;
  for (auto& [id, told_to] : owed_) {
    const auto reg = hub_.host_registration(id);
    if (!reg || *reg == told_to) continue;
    if (hub_.notify_host(id, R"({"t":"tunnel_check"})")) {
      told_to = *reg;
      ++told;
    }
  }
  return told;
}

}  // namespace relay
