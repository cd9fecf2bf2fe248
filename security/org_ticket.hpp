// Organisation tickets: "odt1." base64url(payload JSON) "." base64url(Ed25519 signature
// over the text before the last dot), signed by the relay. Texts come from the network.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.hpp"
#include "base/clock.hpp"

namespace orgticket {

enum class Reject { Format, Signature, Device, Expired, Reused };
const char* reject_name(Reject r);

struct Ticket {
  std::string name;   // from n, at most 80 characters
  std::string nonce;  // from x
  int64_t user = 0;
  int64_t org = 0;
  int64_t exp = 0;
  bool no_confirm = false;  // nc == 1 and r == "admin"
  bool corvo = false;       // p == "corvo" and r == "admin"
};

// Nonces of accepted tickets with their exp.
using SeenMap = std::unordered_map<std::string, int64_t>;
struct Seen {
  std::mutex mu;
  SeenMap nonces;
};
// The process-wide record.
Seen& seen();

inline constexpr size_t kMaxTicketLength = 1024;

std::optional<base::Bytes> b64url(std::string_view text);

// The signed payload object, or Format / Signature.
std::variant<nlohmann::json, Reject> open_inner(std::string_view text, base::ByteView public_key);

// Does not change `seen`.
std::variant<Ticket, Reject> check(std::string_view text, base::ByteView public_key, std::string_view device_id,
                                   int64_t now, const SeenMap& seen);

// With the configured relay key (crypto::org_ticket_key_hex), the clock's wall time
// and the process-wide record; an accepted nonce is recorded.
std::variant<Ticket, Reject> accept(std::string_view text, std::string_view device_id,
                                    const base::Clock& clock = *base::system_clock());

}  // namespace orgticket
