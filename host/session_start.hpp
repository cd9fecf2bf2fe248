// Turning an admitted request into a running session: acceptance, cipher, the
// send pipeline, the live-session entry and the session's media.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/host_state.hpp"
#include "base/channel.hpp"
#include "host/host_auth.hpp"
#include "proto/msg.hpp"
#include "security/handshake.hpp"

namespace hostside {

// What a started session's media gets: the viewer's decoded messages and the sink
// back to it, with the session's shared cells.
struct SessionMedia {
  base::Receiver<proto::Msg> input;
  MsgSink sink;
  std::shared_ptr<authguard::SessionCells> cells;
  std::shared_ptr<app_core::HostState> shared;
  uint64_t session_no = 0;
  bool clipboard_allowed = true;
  net::Backlog backlog;  // the relay writer's unwritten messages; none: taken as 0
};

// Starts the screen pipeline of one admitted session (capture, encoder, input
// gate). The test host is one implementation; the real pipeline plugs in here.
// Returns the status text, or none when it could not start.
using MediaStarter = std::function<std::optional<std::string>(SessionMedia)>;
void set_media_starter(MediaStarter starter);

// The host state as a shared handle, for the threads a session starts.
void set_session_host_state(std::shared_ptr<app_core::HostState> shared);

// Admits an authenticated session; an error text when the acceptance could not be sent.
authguard::Outcome start_session(authguard::HostAuth& auth, const crypto::Key32& session_key,
                                 const authguard::ToViewer& to_viewer, app_core::HostState& shared);

// VN_TESTHOST is exactly "1".
bool test_mode();

// Frees the process's voice link for a later session (the holder's end calls it).
void release_voice_link();

}  // namespace hostside
