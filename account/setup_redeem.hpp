// The host's redemption of a pending set-up job (pending-setup.json, written by
// the command-line installation) when no service of the program does it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/setup_claim.hpp"
#include "app/host_state.hpp"
#include "service/install_service.hpp"

namespace setup_service {

struct Job {
  std::string code, consent, name;
};

// pending-setup.json of the machine folder; none when missing or unreadable.
std::filesystem::path pending_setup_path();
std::optional<Job> read_pending_setup();
void remove_pending_setup();

// Password file (when given), consent mode (the job's word when it names a mode,
// else the reply's, else "ask", set by "setup-code") and indicator (missing: on);
// each failure is logged and the rest still written; then the summary line.
void apply_setup_settings(std::string_view job_consent, const account::SetupClaimReply& reply, std::string_view id,
                          std::string_view name, const std::function<void(const std::string&)>& log);

// True while a redeem worker runs.
std::atomic<bool>& redeem_running();
// Thread body: claims the job's code, applies the reply to the host state and the
// stores, deletes the job unless the refusal was transient; clears redeem_running.
void redeem_worker(Job job, std::string id, std::shared_ptr<app_core::HostState> shared);
// Starts the worker once this PC has an ID and none runs; false when nothing started.
// With the program's service installed the service redeems: logged once, nothing started.
bool start_pending_setup(std::shared_ptr<app_core::HostState> shared,
                         const std::function<bool()>& service_installed = service::is_installed);

}  // namespace setup_service
