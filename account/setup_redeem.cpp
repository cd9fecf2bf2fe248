#include "account/setup_redeem.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/logs.hpp"
#include "base/files.hpp"
#include "host/consent.hpp"
#include "security/device_password.hpp"
#include "service/logs.hpp"

namespace setup_service {

namespace fs = std::filesystem;

fs::path pending_setup_path() {
  auto machine = app_settings::machine_config_dir();
  return (machine ? *machine : app_settings::config_dir()) / "pending-setup.json";
}

std::optional<Job> read_pending_setup() {
  auto text = base::read_file(pending_setup_path());
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Job job{j.value("code", std::string()), j.value("consent", std::string()), j.value("name", std::string())};
  if (job.code.empty()) return std::nullopt;
  return job;
}

void remove_pending_setup() {
  std::error_code ec;
  fs::remove(pending_setup_path(), ec);
}

void apply_setup_settings(std::string_view job_consent, const account::SetupClaimReply& reply, std::string_view id,
                          std::string_view name, const std::function<void(const std::string&)>& log) {
  if (!reply.password.empty())
    if (auto st = crypto::store_device_password(reply.password); !st)
      log("setup: password not written: " + st.error().text());
  auto mode = hostside::parse_consent_mode(job_consent);
  if (!mode) mode = hostside::parse_consent_mode(reply.consent);
  if (!mode) mode = hostside::ConsentMode::Ask;
  if (auto st = hostside::store_consent_mode(*mode, "setup-code"); !st)
    log("setup: consent not written: " + st.error().text());
  auto setting = hostside::read_consent_setting();
  setting.indicator = reply.indicator.value_or(true);
  if (auto st = hostside::write_consent_setting(setting); !st) log("setup: indicator not written: " + st.error().text());
  log("setup: code redeemed as " + std::string(id) + " \"" + std::string(name) + "\" org " +
      (reply.enrolled ? std::to_string(reply.owner_org) : std::string("-")) + " consent " +
      std::string(hostside::consent_mode_word(*mode)));
}

std::atomic<bool>& redeem_running() {
  static std::atomic<bool> running{false};
  return running;
}

void redeem_worker(Job job, std::string id, std::shared_ptr<app_core::HostState> shared) {
  std::string name(base::trim(job.name));
  if (name.empty()) name = browser_login::device_name();
  auto reply = account::claim_setup_code(shared->relay_url, job.code, id, name);
  if (!reply) {
    std::string why = reply.error().text();
    main::capture_log("setup: redeeming the code failed: " + why);
    // Unknown, used up or set up elsewhere: trying again is pointless.
    if (account::claim_refusal_is_final(why)) remove_pending_setup();
    redeem_running().store(false);
    return;
  }
  shared->device_name.set(name);
  if (!reply->password.empty()) shared->password.set(reply->password);
  apply_setup_settings(job.consent, *reply, id, name, [](const std::string& line) { main::capture_log(line); });
  remove_pending_setup();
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

bool start_pending_setup(std::shared_ptr<app_core::HostState> shared, const std::function<bool()>& service_installed) {
  auto job = read_pending_setup();
  if (!job) return false;
  if (service_installed && service_installed()) {
    static std::atomic<bool> waiting_logged{false};
    if (!waiting_logged.exchange(true)) main::capture_log("setup: job waiting - the Ondara service redeems it (not this agent)");
    return false;
  }
  std::string id = shared->host_id.get();
  if (id.empty() || redeem_running().exchange(true)) return false;
  std::thread(redeem_worker, std::move(*job), std::move(id), std::move(shared)).detach();
  return true;
}

}  // namespace setup_service
