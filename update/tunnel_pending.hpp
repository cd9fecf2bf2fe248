// The tunnel job's question to the relay whether an enrol token waits for this PC
// (and, with the device pin, whether the relay still knows its tunnel key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace setup_service {

struct PendingEnrol {
  enum class Kind { Nothing, Token, NotEnrolled } kind = Kind::Nothing;
  std::optional<std::string> token;
  std::vector<int64_t> orgs;
  bool operator==(const PendingEnrol&) const = default;
};

// {"id":…,"secret":…[,"pin":…]} in this order.
std::string pending_request_body(std::string_view pc_id, std::string_view secret, const std::optional<std::string>& pin);
// The relay's answer by status; the body comes from the network.
Result<PendingEnrol> read_pending_answer(uint16_t status, std::string_view body, bool pin_sent);
// POST org/tunnel/pending to VN_RELAY (else the built-in relay), proven by the machine identity.
Result<PendingEnrol> query_pending(std::string_view pc_id, const std::optional<std::string>& pin);

}  // namespace setup_service
