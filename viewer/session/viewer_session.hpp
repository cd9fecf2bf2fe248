// One viewer session: its own relay connection, pairing with the partner, the
// viewer's half of the handshake, then the sealed session itself, published into
// the shared host state. Runs on the calling thread until the session ends.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "proto/msg.hpp"
#include "net/p2p_endpoint.hpp"
#include "viewer/session/viewer_end.hpp"

namespace viewer {

struct Credential {
  enum class Kind : uint8_t { Password, Ticket };
  Kind kind = Kind::Password;
  std::string text;
};

struct SessionOptions {
  std::shared_ptr<base::Clock> clock;  // the system clock when empty
  // From opening the relay connection until the host admits us (pairing, handshake,
  // the person at the host confirming).
  std::chrono::milliseconds connect_limit{60'000};
  // Once admitted: longest time without a sealed frame from the host. The host
  // answers our pings, so a healthy session is never this quiet.
  std::chrono::milliseconds silence_limit{40'000};
  std::chrono::milliseconds ping_interval{2'000};
  std::chrono::milliseconds watch_period{250};
  bool picture_watch = true;
  // Called with every status text the session and its loop show, after it is set.
  std::function<void(const std::string&)> on_status;
  // Called with the comparison code once the keys are agreed.
  std::function<void(const std::string&)> on_code;
  // Called once the session is admitted and its Caps are queued.
  std::function<void()> on_admitted;
  // The direct path's clock and timing; called with its endpoint once it opened (tests).
  p2p::EndpointOptions direct_path;
  std::function<void(std::shared_ptr<p2p::P2pEndpoint>)> on_direct_path;
};

// Sets the shared status text and tells the hook.
void show_status(app_core::HostState& shared, const SessionOptions& options, std::string text);

struct ViewerContext {
  std::shared_ptr<app_core::HostState> shared;
  std::string relay_url;
  SessionOptions options;
};

// Started once a session is admitted, with its shared record: brings the local
// clipboard in step while the session is connected. Empty: no clipboard sync.
using ClipboardStarter = std::function<void(std::shared_ptr<app_core::HostState>)>;
void set_clipboard_starter(ClipboardStarter starter);

// Nothing for a normal end (the relay connection ended), else why it ended.
using SessionResult = std::expected<void, EndReason>;

// The ASCII decimal digits of a partner ID, in order.
std::string partner_digits(std::string_view partner_id);

// The viewer's capabilities: VN_NOH264 turns off H.264 and the layer, VN_NOLAYER the layer.
proto::Caps viewer_caps();

// Runs one session to its end. A stop request ends it as a normal end at the next
// read slice (a quarter second at most), stopping every task it started.
SessionResult run_session(std::string_view partner_id, const ViewerContext& context, const Credential& credential,
                          std::stop_token stop = {});

}  // namespace viewer
