/*
 * Maps each end reason to a log text, a translation key and a retry decision, and turns the host's
 * refusal message into such a reason. connect_loop uses the first three once a session has
 * returned.
 */
#include "viewer/session/viewer_end.hpp"

#include "security/handshake_msg.hpp"

namespace viewer {

using K = EndReason::Kind;

std::string end_reason_text(const EndReason& r) {
  switch (r.kind) {
    case K::Offline: return "Offline";
    case K::Busy: return "Busy";
    case K::MaxSessions: return "MaxSessions";
    case K::WrongPassword: return "WrongPassword";
    case K::Declined: return "Declined";
    case K::DeclinedOrNoAnswer: return "DeclinedOrNoAnswer";
    case K::NoAnswer: return "NoAnswer";
    case K::NobodyThere: return "NobodyThere";
    case K::Locked: return "Locked(" + std::to_string(r.seconds) + ")";
    case K::HostUnverified: return "HostUnverified";
    case K::PeerEnded: return "PeerEnded";
    case K::Closed: return "Closed";
    case K::Network: return "network: " + r.text;
    case K::Protocol: return "protocol: " + r.text;
  }
  // Reached only by a value outside the enum, since the switch handles every declared kind.
  return "Closed";
}

// The default covers Offline, Busy, PeerEnded, Closed and Network. Even these are retried by
// connect_loop only if a session had been live before.
bool end_reason_final(const EndReason& r) {
  switch (r.kind) {
    case K::MaxSessions:
    case K::WrongPassword:
    case K::Declined:
    case K::DeclinedOrNoAnswer:
    case K::NoAnswer:
    case K::NobodyThere:
    case K::Locked:
    case K::HostUnverified:
    case K::Protocol:
      return true;
    default:
      return false;
  }
}

std::string_view end_reason_key(const EndReason& r) {
  switch (r.kind) {
    case K::Offline: return "viewer.err.offline";
    case K::Busy: return "viewer.err.busy";
    case K::MaxSessions: return "viewer.err.max_sessions";
    case K::WrongPassword: return "viewer.err.wrong_pw";
    case K::Declined: return "viewer.err.declined";
    case K::DeclinedOrNoAnswer: return "viewer.err.declined_or_no_answer";
    case K::NoAnswer: return "viewer.err.no_answer";
    case K::NobodyThere: return "viewer.err.nobody_there";
    // Zero seconds stands for an unknown lock time, so the text without a number is chosen.
    case K::Locked: return r.seconds ? "viewer.err.locked" : "viewer.err.locked_nosecs";
    case K::HostUnverified: return "viewer.err.host_unverified";
    case K::PeerEnded: return "viewer.err.peer_ended";
    case K::Closed: return "viewer.err.closed";
    case K::Network: return "viewer.err.network";
    case K::Protocol: return "viewer.err.protocol";
  }
  return "viewer.err.closed";
}

// The code is the second byte. A shorter message has none, so the time since the proof decides: 3
// seconds gives DeclinedOrNoAnswer, while 2, or 0 for no proof, gives WrongPassword.
EndReason status_reason(base::ByteView message, uint64_t seconds_since_proof) {
  if (message.size() < 2)
    return EndReason::of(seconds_since_proof > 2 ? K::DeclinedOrNoAnswer : K::WrongPassword);
  switch (message[1]) {
    case uint8_t(crypto::AuthStatusCode::WrongPw): return EndReason::of(K::WrongPassword);
    case uint8_t(crypto::AuthStatusCode::Declined): return EndReason::of(K::Declined);
    case uint8_t(crypto::AuthStatusCode::NoAnswer): return EndReason::of(K::NoAnswer);
    case uint8_t(crypto::AuthStatusCode::NobodyThere): return EndReason::of(K::NobodyThere);
    case uint8_t(crypto::AuthStatusCode::Locked): {
      auto s = crypto::parse_auth_status(message);
      // A message that does not parse or carries no duration yields 0, which end_reason_key turns
      // into the text without seconds.
      return EndReason::locked(s && s->lock_seconds ? *s->lock_seconds : 0);
    }
    default: return EndReason::of(K::WrongPassword);
  }
}

}  // namespace viewer
