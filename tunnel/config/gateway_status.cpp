/*
 * Compares each new agent status with the one seen before and writes audit lines for what differs:
 * refused authentications, the gate, the connection and the ports report. The earlier status is
 * kept in StatusAudit and replaced as the last step of status_changed, so calls on one StatusAudit
 * must follow each other in the order of the statuses.
 */
#include "tunnel/config/gateway_status.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "tunnel/config/audit.hpp"

namespace service {

using nlohmann::json;

namespace {
// An absent text becomes JSON null, so the key still stands in the audit line.
json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(); }
}  // namespace

void audit_ports(const agent::PortsReport& r) {
  for (const auto& d : r.dropped)
    audit::log("ports_dropped",
               {{"gateway", r.gateway}, {"port_id", d.port_id}, {"reason", d.reason}, {"target_port", d.target_port}});
  json active = json::array();
  for (const auto& [id, port] : r.active) active.push_back({{"port", port}, {"port_id", id}});
  audit::log("ports_applied", {{"active", active},
                               {"applied", r.generation},
                               {"dropped", r.dropped.size()},
                               {"gateway", r.gateway},
                               {"unused_local", r.unused_local}});
}

void status_changed(StatusAudit& t, const agent::AgentStatus& next, uint64_t now, const std::function<void()>& ask_check) {
  // A reference, not a copy: it shows the old status only until t.prev is assigned at the end, so
  // every comparison has to come before that.
  const agent::AgentStatus& p = t.prev;
  // The first-refusal time of the record: before the call when the count drops to 0 (it resets it).
  const uint64_t since_before = t.tracker.first_ts;
  // Saturates instead of wrapping: 4294967296 becomes 4294967295, where a bare cast would give 0
  // and look like a cleared count.
  const auto clamp = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
  if (auto ev = t.tracker.apply(t.dir, clamp(p.auth_rejections), clamp(next.auth_rejections), now)) {
    const uint64_t since = next.auth_rejections == 0 ? since_before : t.tracker.first_ts;
    // The larger of both counts, so when 3 refusals fall back to 0 the line still says 3.
    audit::log(*ev, {{"consecutive", std::max(p.auth_rejections, next.auth_rejections)},
                     {"error", text_or_null(next.last_error)},
                     {"since", since}});
  }
  if (next.gate_closed != p.gate_closed) {
    if (next.gate_closed) audit::log("gateway_idle", {{"reason", "tunnel off, no probe window"}});
    else audit::log("gateway_wanted", {{"reason", "tunnel on / probe window open"}});
  }
  // At most one of the three lines is written. A direct change from one gateway to another gives
  // only gateway_up, and while unconnected a repeated identical error gives nothing.
  if (next.connected && (!p.connected || *p.connected != *next.connected))
    audit::log("gateway_up", {{"gateway", *next.connected}, {"sessions", next.connects}});
  else if (!next.connected && p.connected)
    audit::log("gateway_down", {{"error", text_or_null(next.last_error)}});
  else if (!next.connected && !p.connected && next.last_error != p.last_error)
    audit::log("gateway_unreachable", {{"error", text_or_null(next.last_error)}});
  // The comparison includes the generation, so a report with the same ports but a new generation
  // is logged again. A report that disappears is not logged.
  if (next.ports_report && next.ports_report != p.ports_report) {
    audit_ports(*next.ports_report);
    const auto& d = next.ports_report->dropped;
    // Asked once per report, however many ports are missing. A target_port_mismatch alone does not
    // ask.
    if (ask_check && std::any_of(d.begin(), d.end(), [](const ports::Dropped& x) { return x.reason == "not_in_local_config"; }))
      ask_check();
  }
  t.prev = next;
}

}  // namespace service
