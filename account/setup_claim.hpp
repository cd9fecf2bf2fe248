// Calls a PC makes for itself, proving who it is with its machine identity and
// no account: redeeming a set-up code, and asking which organisation owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/locked.hpp"
#include "base/result.hpp"

namespace account {

struct SetupTunnel {
  std::string enrol_token;
  std::vector<int64_t> orgs;
};
// The "tunnel" member of a setup-code answer: null (none), an object, or the
// positional form [enrol_token, orgs]; anything else, or a repeated member, fails.
Result<std::optional<SetupTunnel>> read_setup_tunnel(std::string_view json_text);

struct SetupClaimReply {
  std::string password, name_hint, owner, error, consent;
  std::optional<SetupTunnel> tunnel;
  uint64_t owner_org = 0;
  bool enrolled = false;
  std::optional<bool> indicator;  // none: shown
};

// Strict: a repeated member, a wrong type, trailing text or an empty text fails.
Result<SetupClaimReply> parse_setup_claim_reply(std::string_view text);
// {"code":..,"id":..,"name":..,"secret":..} without spaces.
std::string claim_body(std::string_view code, std::string_view id, std::string_view name, std::string_view secret);

// POST setup/claim without a token. Errors: the transport's text; for 200 an
// unreadable answer ("Antwort unverstaendlich: {}"); otherwise the relay's error
// text, "Code unbekannt oder abgelaufen" (404), "Code wurde schon verwendet" (410)
// or "Relay meldet Fehler {}".
Result<SetupClaimReply> claim_setup_code(std::string_view relay_url, std::string_view code, std::string_view id,
                                         std::string_view name);
// POST setup/lookup: the name of the organisation a code would set this PC up for (cleaned,
// at most 80 characters), without redeeming it. Errors as for the claim.
Result<std::string> lookup_setup_org(std::string_view relay_url, std::string_view code, std::string_view id);
// True when the refusal is final (unknown, expired, used up or set up elsewhere).
bool claim_refusal_is_final(std::string_view error_text);

struct OrgStatus {
  std::string vnid;
  bool owned = false;
  uint64_t owner_org = 0;
  uint64_t enrolled_at = 0;
};
Result<OrgStatus> parse_org_status(std::string_view text);
// POST org/device/status with the machine identity; 404 is "no organisation".
Result<OrgStatus> fetch_org_status(std::string_view relay_url);

// True only for a JSON object whose "was_owned" is the boolean true.
bool leave_reply_was_owned(std::string_view text);
// POST org/device/leave with the machine identity `secret`: whether an organisation
// owned the PC. Errors: the transport's text, or "Relay meldet Fehler {}" for a
// status other than 200.
Result<bool> leave_org(std::string_view relay_url, std::string_view secret);

// Nothing yet, the status, or the error's text.
using OrgStatusSlot = app_core::Locked<std::optional<std::variant<OrgStatus, std::string>>>;
void org_status_worker(std::string relay_url, std::shared_ptr<OrgStatusSlot> slot);

}  // namespace account
