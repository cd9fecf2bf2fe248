// The branch of a running session that opens the viewer's sealed frames and acts on
// the messages inside.
#pragma once

#include "app/host_state.hpp"
#include "base/bytes.hpp"
#include "host/host_auth.hpp"

namespace authguard {

// The sealed-frame branch of a running session.
Outcome handle_session_frame(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer,
                             app_core::HostState& shared);

}  // namespace authguard
