// The admission of one incoming request, message by message: the hello, the proof
// against every secret this host accepts, then the confirmation or the session.
// Everything handed in here came from the network.
#pragma once

#include "host/host_auth.hpp"

namespace authguard {

Outcome handle_message(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer, app_core::HostState& shared);

}  // namespace authguard
