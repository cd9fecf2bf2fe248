// Asking the person at the PC before an authenticated session starts. Without a
// dialog of our own the main window's request window answers (or VN_AUTOCONFIRM);
// after 30 s the consent setting decides.
#include <cstdlib>
#include "host/text_format.hpp"

#include "app/i18n.hpp"
#include "app/logs.hpp"
#include "host/host_auth.hpp"
#include "security/handshake_msg.hpp"

namespace authguard {

namespace {

constexpr auto kAnswerTime = std::chrono::seconds(30);

enum class Decision { None, Allowed, Declined, NoAnswer };

bool autoconfirm_set() { return std::getenv("VN_AUTOCONFIRM") != nullptr; }

Outcome decide(HostAuth& auth, Decision d, const ToViewer& to_viewer, app_core::HostState& shared) {
  auto pending = std::get<AwaitConfirmation>(auth.state);
  clear_incoming_request(auth.code, shared);
  if (d == Decision::Allowed) {
    main::capture_log("auth: confirmed at the PC");
    return hostside::start_session(auth, pending.session_key, to_viewer, shared);
  }
  bool declined = d == Decision::Declined;
  main::capture_log(declined ? "auth: declined at the PC" : "auth: confirmation not answered (30 s)");
  if (!send_binary(to_viewer, crypto::auth_status_message(declined ? 2 : 3, 0))) return std::string(kSendFailed);
  return std::string(declined ? "Anfrage abgelehnt" : "Anfrage wurde nicht beantwortet");
}

}  // namespace

void clear_incoming_request(const std::string& code, app_core::HostState& shared) {
  if (code.empty()) return;
  shared.incoming_request.with([&](std::optional<app_core::IncomingRequest>& r) {
    if (!r || r->code != code) return;
    shared.request_answer.store(0);
    shared.request_pending.store(0);
    r.reset();
  });
}

Outcome ask_person(HostAuth& auth, const crypto::Key32& session_key, const hostside::ViewerIdentity& identity,
                   const std::string& code, bool auto_allow, const ToViewer& to_viewer, app_core::HostState& shared) {
  main::capture_log(
      hostside::fmt("auth: asking the person at the PC - request from {}{}", hostside::identity_log_label(identity),
                  ", password ok"));
  shared.request_answer.store(0);
  auth.code = code;
  auth.shared = &shared;
  app_core::IncomingRequest req;
  req.describe = hostside::identity_describe(identity);
  req.code = code;
  req.name = identity.name;
  req.email = identity.email;
  req.org_name = identity.org_name;
  req.org = identity.org ? static_cast<uint32_t>(*identity.org) : 0;
  req.verified = identity.verified;
  req.unverified = !identity.verified;
  req.asked_at = std::chrono::steady_clock::now();
  req.password_ok = true;
  std::string describe = req.describe;
  shared.incoming_request.set(std::move(req));
  shared.request_pending.store(1);
  shared.set_host_status(
      hostside::fmt("{} – {}", i18n::tr_literal("Verbindungsanfrage - bitte bestätigen"), describe));
  // The separate confirmation dialog is not part of this build; the main window asks.
  main::capture_log(hostside::fmt("auth: confirmation dialog not started ({}) - asking in the main window",
                                autoconfirm_set() ? "own dialog only on Windows" : "no confirmation dialog here"));
  if (!send_binary(to_viewer, crypto::auth_waiting_message())) return std::string(kSendFailed);
  if (auto* p = std::get_if<AwaitProof>(&auth.state)) p->secret.fill(0);
  auth.state = AwaitConfirmation{auto_allow, session_key, auth.clock->now()};
  return std::nullopt;
}

Outcome poll_confirmation(HostAuth& auth, const ToViewer& to_viewer, app_core::HostState& shared) {
  auto* pending = std::get_if<AwaitConfirmation>(&auth.state);
  if (!pending) return std::nullopt;
  if (autoconfirm_set()) return decide(auth, Decision::Allowed, to_viewer, shared);
  bool skip_to_timeout = false;
  if (!auth.code.empty()) {
    bool same = shared.incoming_request.with(
        [&](const std::optional<app_core::IncomingRequest>& r) { return r && r->code == auth.code; });
    if (same) {
      uint8_t answer = shared.request_answer.load();
      if (answer == 1) return decide(auth, Decision::Allowed, to_viewer, shared);
      if (answer == 2) return decide(auth, Decision::Declined, to_viewer, shared);
      skip_to_timeout = answer != 0;
    }
  }
  (void)skip_to_timeout;  // no dialog and no consent files to ask in this build
  if (auth.clock->now() - pending->asked_at < kAnswerTime) return std::nullopt;
  if (pending->auto_allow) {
    main::capture_log("auth: no answer in 30 s, auto-allow -> connecting");
    clear_incoming_request(auth.code, shared);
    return hostside::start_session(auth, pending->session_key, to_viewer, shared);
  }
  return decide(auth, Decision::NoAnswer, to_viewer, shared);
}

bool cancel_confirmation(HostAuth& auth, app_core::HostState& shared) {
  if (!std::holds_alternative<AwaitConfirmation>(auth.state)) return false;
  clear_incoming_request(auth.code, shared);
  shared.set_host_status(std::string(i18n::tr_literal("Fernsteuerungsanfrage abgebrochen")));
  return true;
}

}  // namespace authguard
