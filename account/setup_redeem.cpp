/*
 * Redeems one setup job on its own thread: the code is claimed, and the reply goes first into the
 * live host state and then, through apply_setup_settings, into the stores. A failed claim keeps
 * the job for a later attempt unless the refusal is final. Both ways out clear the redeem_running
 * flag that start_pending_setup set, since no further worker could start otherwise.
 */
#include "account/setup_redeem.hpp"

#include <thread>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "host/consent.hpp"
#include "security/device_password.hpp"
#include "service/logs.hpp"

namespace setup_service {

namespace fs = std::filesystem;

std::atomic<bool>& redeem_running() {
  static std::atomic<bool> running{false};
  return running;
}

// Takes its arguments by value because the thread is detached: the shared pointer keeps the host
// state alive until the worker ends.
void redeem_worker(Job job, std::string id, std::shared_ptr<app_core::HostState> shared) {
  std::string name(base::trim(job.name));
  if (name.empty()) name = browser_login::device_name();
  auto reply = account::claim_setup_code(shared->relay_url, job.code, id, name);
  if (!reply) {
    std::string why = reply.error().text();
    main::capture_log("setup: redeeming the code failed: " + why);
    // Unknown, used up or set up elsewhere: trying again is pointless.
    if (account::claim_refusal_is_final(why)) (void)remove_pending_setup();
    redeem_running().store(false);
    return;
  }
  shared->device_name.set(name);
  // An empty password means that the reply brings none, so the current one stays.
  if (!reply->password.empty()) shared->password.set(reply->password);
  apply_setup_settings(job.consent, *reply, id, name, [](const std::string& line) { main::capture_log(line); });
  (void)remove_pending_setup();
  if (reply->tunnel && !base::trim(reply->tunnel->enrol_token).empty()) {
    const std::string warn =
        "WARN  tunnel: the setup key carries a tunnel enrol token, but the Ondara service is not installed - only the "
        "service enrols the tunnel (install with --with-service and a new key, or run \"od-tunnel enrol <admin "
        "ticket>\" as administrator)";
    main::capture_log(warn);
    (void)setup::log(warn);
  }
  redeem_running().store(false);
}

}  // namespace setup_service
