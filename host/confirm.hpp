// The confirmation of the person at the PC: the dialog or the consent request it opens
// for a connection whose password was right, and the answer that admits or refuses it.
#pragma once

#include <string>

#include "host/host_auth.hpp"

namespace authguard {

Outcome ask_person(HostAuth& auth, const crypto::Key32& session_key, const hostside::ViewerIdentity& identity,
                   const std::string& code, bool auto_allow, const ToViewer& to_viewer, app_core::HostState& shared);
Outcome poll_confirmation(HostAuth& auth, const ToViewer& to_viewer, app_core::HostState& shared);
bool cancel_confirmation(HostAuth& auth, app_core::HostState& shared);

}  // namespace authguard
