/*
 * Deletes the enrolment files both before and after trying to stop the service, and judges success
 * by the files alone: a service that cannot be changed or stopped only leads to a warning in both
 * logs.
 */
#include "update/tunnel_cleanup.hpp"

#include "update/tunnel_self_heal.hpp"

namespace setup_service {

Result<std::vector<std::string>> unenrol_tunnel(const fs::path& dir, const ServiceControl& sc,
                                                const std::function<void(const std::string&)>& service_log,
                                                const std::function<void(const std::string&)>& install_log) {
  // No path returns before the flag is cleared below; an early return added in between would leave
  // it set.
  update::tunnel_cleanup_active.exchange(true);
  std::vector<std::string> deleted;
  delete_tunnel_files(dir, deleted, service_log);
  std::string step_error;
  if (auto st = sc.set_demand_start(); !st) {
    step_error = st.error().text();
  } else {
    sc.stop();
    bool stopped = false;
    // Up to 30 pauses of 500 ms make the 15 s; the check after the loop covers the last pause.
    for (int i = 0; i < 30 && !(stopped = !sc.running()); ++i) sc.sleep(std::chrono::milliseconds(500));
    if (!stopped) stopped = !sc.running();
    if (!stopped) step_error = std::string(kTunnelService) + " set to manual start, but still running after 15 s";
  }
  // What the running service held open can go now.
  delete_tunnel_files(dir, deleted, service_log);
  update::tunnel_cleanup_active.exchange(false);
  if (tunnel_enrolled(dir)) return base::fail("config.json / device.key could not be deleted in " + dir.string());
  if (!step_error.empty()) {
    const std::string line = "WARN  tunnel cleanup: " + std::string(kTunnelService) + ": " + step_error +
                             " - the enrolment is removed, OndaraTunnel exits at its next start";
    if (service_log) service_log(line);
    if (install_log) install_log(line);
  }
  return deleted;
}

}  // namespace setup_service
