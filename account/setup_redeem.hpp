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
#include "account/setup_job.hpp"
#include "app/host_state.hpp"

namespace setup_service {

// The job, its file and the settings a redeemed code brings: account/setup_job.hpp.

// True while a redeem worker runs.
std::atomic<bool>& redeem_running();
// Thread body: claims the job's code, applies the reply to the host state and the
// stores, deletes the job unless the refusal was transient; clears redeem_running.
void redeem_worker(Job job, std::string id, std::shared_ptr<app_core::HostState> shared);

}  // namespace setup_service
