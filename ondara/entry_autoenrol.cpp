// The real world of the service's tunnel auto-enrol job: its files, the relay's
// answers, the setup key, the tunnel program and both logs.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "account/setup_claim.hpp"
#include "account/setup_job.hpp"
#include "app/device_name.hpp"
#include "base/json.hpp"
#include "ondara/entry_autoenrol.hpp"
#include "ondara/entry_start.hpp"
#include "ondara/entry_update.hpp"
#include "base/files.hpp"
#include "host/published.hpp"
#include "service/agent_world.hpp"
#include "service/logs.hpp"
#include "service/supervise.hpp"
#include "update/tunnel_autoenrol.hpp"
#include "update/tunnel_cleanup.hpp"
#include "update/tunnel_enrol_attempt.hpp"

namespace setup_service {

namespace {

// Only an unset VN_RELAY leads to the built-in URL. The variable is read again on each call.
std::string relay_address() {
  const char* env = std::getenv("VN_RELAY");
  return env ? std::string(env) : std::string(main::kBuiltinRelayUrl);
}

void both_logs(const std::string& line) {
  (void)service::log(line);
  (void)setup::log(line);
}

// Returns 0 for a PC that no organisation owns. A failed query stays an error, so the job can tell
// "no owner" from "no answer".
Result<uint64_t> fetch_owner_org() {
  auto status = account::fetch_org_status(relay_address());
  if (!status) return std::unexpected(status.error());
  return status->owned ? status->owner_org : 0;
}

Result<account::SetupClaimReply> claim_setup_code(const std::string& code, const std::string& id,
                                                  const std::string& name) {
  return account::claim_setup_code(relay_address(), code, id, name);
}

// Writes the redeemed settings first and ends the agent last, because the agent reads them only
// while starting. During a live remote session the agent is left running, and the settings already
// written wait for its next restart.
void apply_claim(std::string_view consent_word, const account::SetupClaimReply& reply, std::string_view id,
                 std::string_view name) {
  std::vector<std::string> lines;
  apply_setup_settings(consent_word, reply, id, name, [&lines](const std::string& l) { lines.push_back(l); });
  for (const auto& l : lines) both_logs(l);
  // The agent takes the new settings only when it starts again; a live session keeps it.
  if (main::live_remote_session()) {
    both_logs("setup: a remote session runs - the agent takes the new name at its next restart");
    return;
  }
  service::kill_agent();
  both_logs("setup: agent restarted to load the redeemed settings");
}

}  // namespace
}  // namespace setup_service

namespace main {

namespace fs = std::filesystem;

namespace {

// Fills the table of functions through which the job reaches files, relay, services and logs.
// Building it does none of the job's work: the lambdas look up their paths and read their files
// when called, so each tick sees the current state. The clock is held as a plain pointer, also
// inside several lambdas, and must outlive the world.
setup_service::AutoEnrolWorld auto_enrol_world() {
  namespace ss = setup_service;
  ss::AutoEnrolWorld w;
  base::Clock* clock = base::system_clock().get();
  w.clock = clock;
  // One log each, for calls that take the service log and the set-up log separately. The lambdas
  // below capture them by copy because they outlive this function.
  auto slog = [](const std::string& l) { (void)service::log(l); };
  auto ilog = [](const std::string& l) { (void)setup::log(l); };
  w.log = ss::both_logs;
  w.audit = [clock](std::string_view event, const nlohmann::json& detail) {
    ss::audit(ss::tunnel_data_dir(), event, detail, *clock);
  };
  w.load_job = [slog, ilog] { return ss::load_enrol_job(ss::private_dir(), slog, ilog); };
  w.store_job = [](const ss::TunnelJob& j) { return ss::store_enrol_job(j, ss::private_dir(), ss::real_folder_rights()); };
  w.delete_job = [] { ss::delete_enrol_job(ss::private_dir()); };
  w.load_owner = [] { return ss::load_owner_org(ss::owner_org_path()); };
  w.store_owner = [](uint64_t org, uint64_t at) { ss::store_owner_org(ss::owner_org_path(), org, at, ss::both_logs); };
  w.take_check_flag = [slog] { return ss::take_tunnel_check_flag(hostside::tunnel_check_flag_path(), slog); };
  w.write_wake = [] { return ss::write_wake_flag(ss::tunnel_data_dir()); };
  w.gateway_auth = [] { return ss::read_gateway_auth(ss::tunnel_data_dir()); };
  // An unreadable state file gives an empty ID, not an error. The read limit is 1 MiB (1u << 20 =
  // 1048576 bytes).
  w.published_id = [clock] {
    auto text = base::read_file(hostside::state_file_path(), 1u << 20);
    return text ? ss::published_pc_id(*text, *clock) : std::string();
  };
  w.enrolled = [] { return ss::tunnel_enrolled(ss::tunnel_data_dir()); };
  w.device_pin = [] { return ss::device_pin(ss::tunnel_data_dir()); };
  w.enrol_running = [clock] { return ss::enrol_running(ss::tunnel_data_dir(), *clock); };
  w.device_key_since = [](uint64_t t) { return ss::device_key_since(ss::tunnel_data_dir(), t); };
  w.query_pending = [](const std::string& id, const std::optional<std::string>& pin) {
    return ss::query_pending(id, pin);
  };
  w.fetch_owner_org = ss::fetch_owner_org;
  w.pending_setup = []() -> std::optional<ss::SetupKey> {
    auto job = ss::read_pending_setup();
    if (!job) return std::nullopt;
    return ss::SetupKey{job->code, job->name, job->consent};
  };
  w.remove_pending_setup = [] { (void)ss::remove_pending_setup(); };
  // Turns the relay's reply into the job's own answer. With owner_org 42 the answer carries 42;
  // with 0 and enrolled set it carries 0; with 0 and enrolled not set it stays empty, which means
  // the relay said nothing about an owner.
  w.claim = [](const ss::SetupKey& key, const std::string& id, const std::string& name) -> Result<ss::ClaimAnswer> {
    auto reply = ss::claim_setup_code(key.code, id, name);
    if (!reply) return std::unexpected(reply.error());
    ss::ClaimAnswer a;
    if (reply->tunnel) a.tunnel = ss::TunnelToken{reply->tunnel->enrol_token, reply->tunnel->orgs};
    // The reply reads an absent owner_org as 0; 0 only counts when the relay also says it enrolled the PC.
    if (reply->owner_org != 0 || reply->enrolled) a.owner_org = reply->owner_org;
    // Redeeming the code changes no settings yet; that happens when the job calls apply. The reply
    // is captured by value because the local one is gone by then.
    a.apply = [consent = key.consent, r = *reply, id, name] { ss::apply_claim(consent, r, id, name); };
    return a;
  };
  w.device_name = browser_login::device_name;
  w.unenrol = [slog, ilog] { return ss::unenrol_tunnel(ss::tunnel_data_dir(), ss::real_service_control(), slog, ilog); };
  w.install_inactive = [] { return ss::install_tunnel_inactive(); };
  // Supplies the wait with a reader that opens the state file afresh each time and a pause of one
  // second. An unreadable file is handed on as nullopt.
  w.wait_for_id = [](const std::string& id) {
    return ss::wait_for_published_id(
        id,
        []() -> std::optional<std::string> {
          auto t = base::read_file(hostside::state_file_path(), 1u << 20);
          return t ? std::optional<std::string>(*t) : std::nullopt;
        },
        [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
  };
  w.run_tunnel = [](const std::vector<std::string>& args) {
    return ss::run_tunnel_command(ss::tunnel_exe_path(), args);
  };
  w.service_state = ss::tunnel_service_state;
  w.activate = [] { return ss::activate_tunnel(ss::tunnel_exe_path()); };
  return w;
}

}  // namespace

// State and world sit behind shared pointers, so copies of the returned function continue the same
// job and each tick goes on from what the last one left. A second call of auto_enrol_step would
// start a separate job with fresh state.
std::function<void()> auto_enrol_step() {
  auto state = std::make_shared<setup_service::AutoEnrolState>();
  auto world = std::make_shared<setup_service::AutoEnrolWorld>(auto_enrol_world());
  return [state, world] { setup_service::auto_enrol_tick(*state, *world); };
}

}  // namespace main
