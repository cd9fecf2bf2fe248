// What a pending confirmation holds open while it waits for the person: the dialog
// process and the consent request. The request's record ends it, so this lies
// below both the record and the confirmation that opens it.
#pragma once

#include <optional>
#include <string>

#include "app/host_state.hpp"

namespace authguard {

struct OpenQuestion {
  std::optional<std::string> consent_nonce;  // of the consent request written for it
  std::optional<int> dialog_pid;             // the confirmation dialog process, while it runs
};

// Ends the dialog process and withdraws the consent request, when there are any.
void end_confirmation(OpenQuestion& q);
// Takes the request shown for `code` off the host state, with its answer.
void clear_incoming_request(const std::string& code, app_core::HostState& shared);
// Kills a dialog process and waits until it is gone.
void kill_and_wait(int pid);

}  // namespace authguard
