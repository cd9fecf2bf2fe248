// Why one viewer session ended, how the connect loop treats each reason, and the
// reading of the host's AuthStatus refusal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace viewer {

struct EndReason {
  // In declared order; the numbers matter (0..9 are refusals recorded as the last error).
  enum class Kind : uint8_t {
    Offline = 0,
    Busy,
    MaxSessions,
    WrongPassword,
    Declined,
    DeclinedOrNoAnswer,
    NoAnswer,
    NobodyThere,
    Locked,
    HostUnverified,
    PeerEnded,
    Closed,
    Network,
    Protocol,
  };
  Kind kind = Kind::Closed;
  uint32_t seconds = 0;  // Locked
  std::string text;      // Network, Protocol

  static EndReason of(Kind k) { return {k, 0, {}}; }
  static EndReason locked(uint32_t s) { return {Kind::Locked, s, {}}; }
  static EndReason network(std::string t) { return {Kind::Network, 0, std::move(t)}; }
  static EndReason protocol(std::string t) { return {Kind::Protocol, 0, std::move(t)}; }
  bool operator==(const EndReason&) const = default;
};

// "network: {}", "protocol: {}", "Locked(30)", else the variant's name.
std::string end_reason_text(const EndReason& r);
// Refusals by the host, a failed host proof and protocol errors: never retried.
bool end_reason_final(const EndReason& r);
// The text key shown when the loop gives up for this reason.
std::string_view end_reason_key(const EndReason& r);

// An AuthStatus message; `seconds_since_proof` is 0 when no proof was sent.
EndReason status_reason(base::ByteView message, uint64_t seconds_since_proof);

}  // namespace viewer
