/*
 * Works out which ports a session may reach. apply stores the gateway's list, set_local the
 * device's map, and both then go through recompute, which intersects copies of the two, publishes
 * the result for lookup and reports it. Each of the three shared values has its own lock, and no
 * two are held at once.
 */
#include "tunnel/config/port_context.hpp"

#include <algorithm>
#include <mutex>
#include <set>

namespace ports {

// With offers 1 to 3389, 2 to 22 and 5 to 80, and local ports 1 at 3389, 2 at 2222 and 7 at 443: 1
// is active, 2 is dropped as a mismatch, 5 is dropped as not local, and 7 is unused.
Intersection intersect(const std::vector<PortEntry>& offered, const config::PortMap& local) {
  Intersection out;
  std::set<uint16_t> named;
  for (const auto& e : offered) {
    // Noted before the checks, so an id dropped for its target port does not also appear as
    // unused.
    named.insert(e.port_id);
    auto it = local.find(e.port_id);
    if (it == local.end())
      out.dropped.push_back({e.port_id, e.target_port, "not_in_local_config"});
    else if (it->second.port == e.target_port)
      out.active.insert_or_assign(e.port_id, it->second);
    else
      out.dropped.push_back({e.port_id, e.target_port, "target_port_mismatch"});
  }
  for (const auto& [id, addr] : local)
    if (!named.contains(id)) out.unused_local.push_back(id);
  std::sort(out.unused_local.begin(), out.unused_local.end());
  return out;
}

}  // namespace ports

namespace agent {

namespace {
bool same_map(const config::PortMap& a, const config::PortMap& b) {
  if (a.size() != b.size()) return false;
  // The sizes are equal and ids are unique, so finding each entry of a in b is enough; b cannot
  // hold an extra one.
  for (const auto& [id, addr] : a) {
    auto it = b.find(id);
    if (it == b.end() || it->second.host != addr.host || it->second.port != addr.port) return false;
  }
  return true;
}
}  // namespace

Ctx::Ctx(std::string gateway, config::PortMap local, ModifyReport modify, Warn warn)
    : gateway_(std::move(gateway)), local_(std::move(local)), modify_(std::move(modify)), warn_(std::move(warn)) {}

void Ctx::apply(std::vector<ports::PortEntry> entries) {
  {
    std::unique_lock lk(offered_mu_);
    offered_ = std::move(entries);
  }
  recompute();
}

void Ctx::set_local(config::PortMap local) {
  {
    std::unique_lock lk(local_mu_);
    // An equal map ends here without a new report. apply has no such test and recomputes for an
    // equal list too.
    if (same_map(local_, local)) return;
    local_ = std::move(local);
  }
  recompute();
}

void Ctx::recompute() {
  // Copies keep the locks short, and the warnings below run with none held.
  std::vector<ports::PortEntry> offered;
  {
    std::shared_lock lk(offered_mu_);
    offered = offered_;
  }
  config::PortMap local;
  {
    std::shared_lock lk(local_mu_);
    local = local_;
  }
  auto x = ports::intersect(offered, local);
  if (warn_)
    for (const auto& d : x.dropped)
      warn_("agent: gateway " + gateway_ + " offers port_id " + std::to_string(d.port_id) + " -> " +
            std::to_string(d.target_port) + " but it is dropped (" + d.reason + ")");
  PortsReport report{gateway_, {}, x.dropped, x.unused_local, 0};
  // Has to be filled before x.active is moved into the published map.
  for (const auto& [id, addr] : x.active) report.active.emplace_back(id, addr.port);
  {
    std::unique_lock lk(active_mu_);
    active_ = std::make_shared<const ActiveMap>(std::move(x.active));
  }
  if (modify_)
    modify_([&](std::optional<PortsReport>& held) {
      // Counts up from the report now in the slot, starting at 1, so two reports with the same
      // ports still compare as different.
      report.generation = held ? held->generation + 1 : 1;
      held = std::move(report);
    });
}

std::optional<config::SocketAddr> Ctx::lookup(uint16_t port_id) const {
  std::shared_lock lk(active_mu_);
  auto it = active_->find(port_id);
  if (it == active_->end()) return std::nullopt;
  // Returns a copy, so the caller keeps a usable address when a later recompute replaces the map.
  return it->second;
}

}  // namespace agent
