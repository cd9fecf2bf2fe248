#include "relay/tunnel_switch_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <set>

namespace relay {

int TunnelSwitchWatch::poll() {
  int told = 0;
  if (auto mark = store_.change_mark(); mark != mark_ || mark.first < 0) {
    auto on = store_.enabled_vnids();
    if (!on) return 0;  // the store is busy: look again next time
    enabled_ = std::move(*on);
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

namespace {

struct Loop : std::enable_shared_from_this<Loop> {
  Loop(boost::asio::io_context& ioc, Hub& hub, TunnelStore& store) : timer(ioc), watch(hub, store) {}
  void next() {
    timer.expires_after(std::chrono::seconds(2));
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      self->watch.poll();
      self->next();
    });
  }
  boost::asio::steady_timer timer;
  TunnelSwitchWatch watch;
};

}  // namespace

std::shared_ptr<void> watch_tunnel_switches(boost::asio::io_context& ioc, Hub& hub, TunnelStore& store) {
  auto loop = std::make_shared<Loop>(ioc, hub, store);
  loop->next();
  return loop;
}

}  // namespace relay
