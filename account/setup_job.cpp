/*
 * Starts the redeeming of a pending setup job and stores what a redeemed code brings.
 * start_pending_setup reads the job, leaves it alone while the service is installed, and otherwise
 * sets the redeem_running flag and hands job, ID and host state to a detached redeem_worker
 * thread, which calls apply_setup_settings once the claim succeeds. The install command, the
 * option lookup and the process clock stand beside this path and share no state with it.
 */
#include "account/setup_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "account/setup_redeem.hpp"
#include "app/config_dir.hpp"
#include "app/json_access.hpp"
#include "app/json_strict.hpp"
#include "app/logs.hpp"
#include "app/state_files.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "host/consent.hpp"
#include "security/device_password.hpp"
#include "service/install_service.hpp"

namespace setup_service {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Guards service_check and stays held while the check runs, so a check that calls
// set_service_check_for_tests would deadlock.
std::mutex check_mutex;
ServiceInstalled service_check;

bool service_installed() {
  std::lock_guard lock(check_mutex);
  return service_check ? service_check() : service::is_installed();
}

// Limits the "job waiting" line to one, however often start_pending_setup is called; replacing the
// service check arms it again.
std::atomic<bool> waiting_logged{false};

}  // namespace

void apply_setup_settings(std::string_view consent_word, const account::SetupClaimReply& reply, std::string_view id,
                          std::string_view name, const std::function<void(const std::string&)>& log) {
  (void)main::set_device_name(name);
  if (!reply.password.empty())
    if (auto st = crypto::store_device_password(reply.password); !st)
      log("setup: password not written: " + st.error().text());
  // The job's own consent word wins, then the word in the reply, and Ask when neither parses.
  auto mode = hostside::parse_consent_mode(consent_word);
  if (!mode) mode = hostside::parse_consent_mode(reply.consent);
  if (!mode) mode = hostside::ConsentMode::Ask;
  if (auto st = hostside::store_consent_mode(*mode, "setup-code"); !st)
    log("setup: consent not written: " + st.error().text());
  // Read after the mode has been stored, then written back with just the origin, time and
  // indicator changed, so its other fields carry over.
  auto setting = hostside::read_consent_setting();
  setting.set_by = "setup-code";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number;
  // it becomes 0.
  setting.set_at = secs.count() > 0 ? uint64_t(secs.count()) : 0;
  setting.indicator = reply.indicator.value_or(true);
  if (auto st = hostside::write_consent_setting(setting); !st) log("setup: indicator not written: " + st.error().text());
  log("setup: code redeemed as " + std::string(id) + " \"" + std::string(name) + "\" - organisation " +
      (reply.enrolled ? std::to_string(reply.owner_org) : std::string("-")) + ", consent " +
      std::string(hostside::consent_mode_word(*mode)));
}

void set_service_check_for_tests(ServiceInstalled check) {
  std::lock_guard lock(check_mutex);
  service_check = std::move(check);
  waiting_logged.store(false);
}

bool start_pending_setup(std::shared_ptr<app_core::HostState> shared) {
  auto job = read_pending_setup();
  if (!job) return false;
  if (service_installed()) {
    if (!waiting_logged.exchange(true))
      main::capture_log("setup: job waiting - the Ondara service redeems it (not this agent)");
    return false;
  }
  std::string id = shared->host_id.get();
  // The ID is tested first so that an empty one returns without touching the flag; the other way
  // round the flag would stay set and block later starts. exchange lets one of two simultaneous
  // callers through.
  if (id.empty() || redeem_running().exchange(true)) return false;
  try {
    std::thread(redeem_worker, std::move(*job), std::move(id), std::move(shared)).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, so it is cleared here; the job file stays for a later
    // call.
    redeem_running().store(false);
    return false;
  }
  return true;
}

std::string_view builtin_feed_address() { return "https://relay.brenvik.net/vn/version"; }

std::optional<std::string> install_command(std::string_view code, bool unattended) {
  // The code comes from the relay and ends up in an administrator's shell line.
  if (!code_ok(code)) return std::nullopt;
  std::string_view feed = builtin_feed_address();
  size_t cut = feed.find("/version");
  // Cuts at "/version": a feed ending in "/vn/version" gives a download ending in
  // "/vn/dist/ondara.exe". Without that part the base is empty and the https test below returns
  // none.
  std::string download = (cut == std::string_view::npos ? std::string() : std::string(feed.substr(0, cut))) +
                         "/dist/" + "ondara.exe";
  if (!download.starts_with("https://")) return std::nullopt;
  std::string trimmed(base::trim(code));
  // PowerShell expands the variables inside double quotes on the target PC, while the single
  // quotes keep the address literal. -PassThru returns the process object and -Wait holds until it
  // ends, which $p.ExitCode needs.
  return "$f=\"$env:TEMP\\ondara.exe\"; Invoke-WebRequest -UseBasicParsing '" + download +
         "' -OutFile $f; $p=Start-Process $f -ArgumentList \"--install --with-service --setup " + trimmed +
         " --consent " + (unattended ? "unattended" : "ask") +
         " --name $env:COMPUTERNAME\" -Wait -PassThru -NoNewWindow; \"Exit code: $($p.ExitCode) (0 = OK) - log: "
         "$env:ProgramData\\Ondara\\install.log\"";
}

}  // namespace setup_service

namespace cli_tools {

std::optional<std::string> option_value(int argc, const char* const* argv, std::string_view option) {
  // Stopping one short of argc keeps argv[i + 1] in range. The following argument is returned as
  // it stands, even if it looks like another option.
  for (int i = 0; i + 1 < argc; ++i)
    if (argv[i] && option == argv[i]) return argv[i + 1] ? std::optional(std::string(argv[i + 1])) : std::nullopt;
  return std::nullopt;
}

}  // namespace cli_tools

namespace main {

uint64_t now_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  auto d = std::chrono::steady_clock::now() - origin;
  if (d.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace main
