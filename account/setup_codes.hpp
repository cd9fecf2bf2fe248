// The signed-in user's setup codes at the relay: create, list and revoke. Each
// runs as a job on a detached thread; create and inbox share one outcome slot and
// one busy flag, so only one of them runs at a time. Revoke reports nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "account/org_api.hpp"
#include "app/locked.hpp"
#include "base/result.hpp"

namespace account {

using org::SetupClaimed;
using org::SetupPending;

struct SetupCreated {
  std::string code, link, web;
};
struct SetupInbox {
  std::vector<SetupPending> pending;
  std::vector<SetupClaimed> claimed;
};
struct SetupFailed {
  std::string text;
};
using SetupOutcome = std::variant<SetupCreated, SetupInbox, SetupFailed>;
using SetupSlot = app_core::Locked<std::optional<SetupOutcome>>;
using SetupBusy = std::atomic<bool>;

// "Antwort unverstaendlich: {}".
std::string answer_not_understood(std::string_view error);

// {"password","name_hint","max_uses","brand":"brenvik","consent"}, compact.
std::string setup_create_body(std::string_view password, std::string_view name_hint, uint32_t max_uses,
                              std::string_view consent);

struct SetupCreateReply {
  std::string code, link, web, error;
};
// Strict like every relay answer: repeated members, wrong types or trailing text fail.
Result<SetupCreateReply> parse_setup_create_reply(std::string_view text);

// The outcome of an answer (status, body) to each job; exposed for their tables.
SetupOutcome create_outcome(uint16_t status, std::string_view body);
SetupOutcome inbox_outcome(uint16_t status, std::string_view body);

// Job bodies: exactly one outcome goes into the slot, then busy is cleared.
void create_setup_code(std::string relay_url, std::string token, std::string password, std::string name_hint,
                       uint32_t max_uses, std::string consent, std::shared_ptr<SetupSlot> slot,
                       std::shared_ptr<SetupBusy> busy);
void load_setup_inbox(std::string relay_url, std::string token, std::shared_ptr<SetupSlot> slot,
                      std::shared_ptr<SetupBusy> busy);
void revoke_setup_code(std::string relay_url, std::string token, std::string code);

// Starters: a create or inbox job starts only when busy was clear; false otherwise.
bool start_create(std::string relay_url, std::string token, std::string password, std::string name_hint,
                  uint32_t max_uses, std::string consent, std::shared_ptr<SetupSlot> slot,
                  std::shared_ptr<SetupBusy> busy);
bool start_inbox(std::string relay_url, std::string token, std::shared_ptr<SetupSlot> slot,
                 std::shared_ptr<SetupBusy> busy);
void start_revoke(std::string relay_url, std::string token, std::string code);

}  // namespace account
