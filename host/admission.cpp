/*
 * Takes one request from its hello to a session, with `auth.state` as the memory between messages.
 * A hello brings a fresh key pair and salt and moves AwaitHello to AwaitProof; the proof is then
 * tested against meeting codes, the hello's admin ticket and the passwords. What matched, together
 * with the ticket's claims and the local setting, decides between starting the session at once and
 * asking the person at the PC. The handlers here return nullopt to carry on and a reason text when
 * they refuse or a send fails.
 */
#include "host/admission.hpp"

#include "app/logs.hpp"
#include "app/password_list.hpp"
#include "host/authguard_names.hpp"
#include "host/authguard_throttle.hpp"
#include "host/confirm.hpp"
#include "host/consent.hpp"
#include "base/text_format.hpp"
#include "host/session_dispatch.hpp"
#include "host/session_start.hpp"
#include "security/digest.hpp"
#include "security/handshake_msg.hpp"
#include "security/meet_ticket.hpp"
#include "security/org_ticket.hpp"
#include "security/random.hpp"

namespace authguard {

namespace {

void wipe(crypto::Key32& k) { crypto::wipe(k); }

// One secret this host accepts, tried against the viewer's proof.
struct Candidate {
  enum class Kind { Meeting, Ticket, Password } kind;
  std::string secret;
  std::string label;  // the meeting ticket's label
};

// The current password plus the first ten of the stored list. Each one costs a key derivation per
// proof, so the cap bounds that work.
constexpr size_t kMaxPasswords = 11;

// Status 5 carries the wait in seconds to the viewer; if that send fails, the send failure becomes
// the reason instead.
Outcome refuse_locked(uint32_t wait, const ToViewer& to_viewer) {
  if (!send_binary(to_viewer, crypto::auth_status_message(5, wait))) return std::string(kSendFailed);
  return base::fmt("Zu viele Fehlversuche - Anmeldung gesperrt fuer {} s", wait);
}

Outcome handle_hello(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer, app_core::HostState& shared) {
  auto hello = crypto::parse_auth_hello(bytes);
  if (!hello) return std::string("hello zu kurz");
  auth.counter_proof_wanted = (hello->flags & crypto::kHelloWantsCounterProof) != 0;
  if (hello->ticket) {
    std::string own_id = shared.host_id.get();
    auto verdict = orgticket::accept(*hello->ticket, own_id, *auth.clock);
    if (auto* r = std::get_if<orgticket::Reject>(&verdict)) {
      // A refused ticket does not end the hello: the exchange goes on and the viewer can still
      // prove a password or meeting code.
      main::capture_log(base::fmt("auth: admin ticket refused: {}", orgticket::reject_name(*r)));
    } else {
      const auto& t = std::get<orgticket::Ticket>(verdict);
      main::capture_log(base::fmt("auth: admin ticket ok (user {} org {}{}{})", t.user, t.org,
                                    t.no_confirm ? ", no-confirmation claim" : "", t.corvo ? ", Corvo" : ""));
      auth.ticket_no_confirm = t.no_confirm;
      auth.ticket_corvo = t.corvo;
      // With this claim the name is replaced even if one was set; any other ticket fills in a
      // missing name only.
      if (t.corvo) {
        auth.display_name =
            corvo_display_name(auth.identity ? hostside::identity_label(*auth.identity) : std::string(), t.name);
      } else if (auth.display_name.empty()) {
        auth.display_name = clean_name(t.name);
      }
      // The raw ticket text is kept because handle_proof uses it as a secret the viewer must prove
      // to know.
      auth.admin_ticket = *hello->ticket;
    }
  }
  auto pair = crypto::new_x25519_keypair();
  AwaitProof next;
  crypto::random_fill(next.salt);
  next.secret = pair.secret;
  next.viewer_public = hello->viewer_public;
  next.host_public = pair.public_key;
  if (!send_binary(to_viewer, crypto::auth_hello_ack_message(next.host_public, next.salt))) {
    wipe(next.secret);
    return std::string(kSendFailed);
  }
  // The state moves on only once the ack was sent. The assignment destroys the AwaitHello object
  // that handle_message is visiting, so nothing may touch that object afterwards.
  auth.state = next;
  return std::nullopt;
}

// Counts the failure under the throttle's lock, then logs and sends outside it. The first four
// failures answer with status 1; the fifth answers with status 5 and 30 seconds.
Outcome wrong_proof(HostAuth& auth, const ToViewer& to_viewer) {
  auto v = with_process_throttle([&](Throttle& t) { return t.wrong_proof(auth.requester, auth.clock->now()); });
  bool sent;
  if (!v.locked_seconds) {
    sent = send_binary(to_viewer, crypto::auth_status_message(1, 0));
  } else {
    main::capture_log(base::fmt("auth: too many wrong passwords, locked {} s", *v.locked_seconds));
    sent = send_binary(to_viewer, crypto::auth_status_message(5, *v.locked_seconds));
  }
  if (!sent) return std::string(kSendFailed);
  return std::string("falsches Passwort");
}

Outcome handle_proof(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer, app_core::HostState& shared) {
  // The limits are checked before any password derivation runs.
  auto wait = with_process_throttle([&](Throttle& t) { return t.admit(auth.requester, auth.clock->now()); });
  if (wait) return refuse_locked(*wait, to_viewer);

  auto& st = std::get<AwaitProof>(auth.state);
  base::ByteView proof = crypto::auth_proof_body(bytes);

  // The order matters: the first match wins, so a secret that is both a meeting code and a
  // password is treated as the meeting code.
  std::vector<Candidate> candidates;
  for (auto& t : meetticket::load_tickets(*auth.clock)) {
    if (!t.t.empty()) candidates.push_back({Candidate::Kind::Meeting, t.t, t.w});
  }
  // Taking the ticket out of `auth` makes it good for one proof message.
  if (auto ticket = std::exchange(auth.admin_ticket, std::nullopt); ticket && !ticket->empty()) {
    candidates.push_back({Candidate::Kind::Ticket, *ticket, {}});
  }
  // An empty password never admits anyone; it still takes its place among the 11.
  std::vector<std::string> passwords;
  // The current password goes first so that a long list cannot push it past the cap: with 15 list
  // entries, 16 are collected and indexes 0 to 10 are tried.
  passwords.push_back(shared.password.get());
  for (auto& e : main::load_password_list()) passwords.push_back(std::move(e.pw));
  for (size_t i = 0; i < passwords.size() && i < kMaxPasswords; ++i) {
    if (!passwords[i].empty()) candidates.push_back({Candidate::Kind::Password, passwords[i], {}});
  }

  // Points into `candidates`, which must stay unchanged until the last use of `match`.
  const Candidate* match = nullptr;
  crypto::Key32 match_key{};
  for (const auto& c : candidates) {
    crypto::Key32 pk = crypto::password_key(c.secret, st.salt);
    crypto::Key32 expected = crypto::auth_proof(pk, st.viewer_public, st.host_public, st.salt);
    if (crypto::proof_matches(expected, proof)) {
      match = &c;
      match_key = pk;
      break;
    }
    wipe(pk);
  }
  if (!match) return wrong_proof(auth, to_viewer);

  if (match->kind == Candidate::Kind::Meeting) {
    // The code is used up here, before the session key exists, so a failure further down does not
    // give it back.
    meetticket::remove_token(match->secret, *auth.clock);
    auth.via_meeting_code = true;
    auth.meeting_digest = meetticket::ticket_digest(match->secret);
    auth.display_name = clean_name(match->label);
    main::capture_log("auth: one-time code from a meeting accepted");
  } else if (match->kind == Candidate::Kind::Ticket) {
    main::capture_log("auth: admin ticket proof accepted");
  }
  with_process_throttle([&](Throttle& t) {
    t.forget(auth.requester);
    return 0;
  });
  auto key = crypto::session_key(st.secret, st.viewer_public, st.salt);
  if (!key) {
    wipe(match_key);
    return std::string("kein Schluessel");
  }
  // Needs both the password key and the session key, so it has to be built before `match_key` is
  // wiped.
  if (auth.counter_proof_wanted) {
    auth.counter_proof = crypto::auth_proof_bound(match_key, st.viewer_public, st.host_public, st.salt, *key);
  }
  wipe(match_key);

  bool ticket = match->kind == Candidate::Kind::Ticket;
  // Meeting codes and Corvo tickets start directly. Another ticket skips the window only if its
  // claim and this PC's setting both agree; a password goes to the window even with the setting
  // on.
  if (match->kind == Candidate::Kind::Meeting) return hostside::start_session(auth, *key, to_viewer, shared);
  if (ticket && auth.ticket_corvo) {
    main::capture_log("auth: Corvo ticket of the organisation -> connected without the confirmation window");
    auth.corvo_direct = true;
    return hostside::start_session(auth, *key, to_viewer, shared);
  }
  bool setting = hostside::no_confirm_allowed();
  if (ticket && auth.ticket_no_confirm && setting) {
    main::capture_log(
        "auth: organisation admin ticket + 'Ohne Bestätigung verbinden' -> connected without the confirmation window");
    return hostside::start_session(auth, *key, to_viewer, shared);
  }
  if (ticket && auth.ticket_no_confirm != setting) {
    main::capture_log(base::fmt(
        "auth: no-confirmation not applied (ticket claim {}, setting on this PC {}) -> confirmation window",
        auth.ticket_no_confirm, setting));
  }
  bool auto_allow = hostside::auto_allow();
  std::string code = crypto::short_code(*key);
  hostside::ViewerIdentity identity = auth.identity.value_or(hostside::ViewerIdentity{});
  main::capture_log(base::fmt("auth: password ok -> confirmation window (auto_allow={})", auto_allow));
  return ask_person(auth, *key, identity, code, auto_allow, to_viewer, shared);
}


}  // namespace

Outcome handle_message(HostAuth& auth, base::ByteView bytes, const ToViewer& to_viewer, app_core::HostState& shared) {
  if (bytes.empty()) return std::nullopt;
  uint8_t kind = bytes[0];
  return std::visit(
      [&](auto& s) -> Outcome {
        using S = std::decay_t<decltype(s)>;
        // A message kind that does not fit the state falls through to nullopt and is ignored, such
        // as a second hello while a proof is awaited.
        if constexpr (std::is_same_v<S, AwaitHello>) {
          if (kind == 0x01) return handle_hello(auth, bytes, to_viewer, shared);
        } else if constexpr (std::is_same_v<S, AwaitProof>) {
          if (kind == 0x03) return handle_proof(auth, bytes, to_viewer, shared);
          // No secret is tested here, so this refusal does not count as a wrong proof.
          if (kind == 0x06) {
            if (!send_binary(to_viewer, crypto::auth_status_message(1, 0))) return std::string(kSendFailed);
            main::capture_log("auth: request without password refused (no longer supported)");
            return std::string("Verbindung ohne Passwort wird nicht mehr unterstuetzt");
          }
        } else if constexpr (std::is_same_v<S, Running>) {
          if (kind == 0x10) return handle_session_frame(auth, bytes, to_viewer, shared);
        }
        return std::nullopt;
      },
      auth.state);
}

}  // namespace authguard
