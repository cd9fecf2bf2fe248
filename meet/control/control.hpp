// Asking for, granting, refusing, withdrawing and ending control in a meeting, on
// both sides: inside the meeting (screen share plus control events) or on the
// viewer path (own number plus a one-time ticket for a normal remote session).
// The controlled PC trusts the "from" and "peer" ids the meeting server sets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meet/running.hpp"

namespace meetui {

// What answering a control request did: the answer sent, the path control takes when it
// was granted ("rtc" inside the meeting, "viewer" for a remote session), else why not.
struct GrantOutcome {
  bool granted = false;
  std::string path;
  std::string reason;
};

// Controlled side.
GrantOutcome grant_control(MeetRuntime& rt, uint64_t participant, bool allow);
void allow_control(MeetRuntime& rt, bool on);
void revoke_control(MeetRuntime& rt, bool only_participant, uint64_t participant);
void end_control(MeetRuntime& rt, bool only_participant, uint64_t participant, bool send_revoke);
void end_inmeeting_control(MeetRuntime& rt);
bool control_live(const MeetRuntime& rt);
std::vector<std::pair<uint64_t, std::string>> control_holders(const MeetRuntime& rt);
bool test_screen_enabled();
std::filesystem::path control_end_path();

// Controller side.
void request_control(MeetRuntime& rt, uint64_t participant);
void stop_controlling(MeetRuntime& rt, bool by_us, std::optional<std::string> reason);

// Why in-meeting control of the participant is not possible; none when it is.
std::optional<std::string> no_control_reason(const meetsig::State& state, uint64_t participant);
std::string participant_label(const meetsig::State& state, uint64_t participant);

// The "ticket" field for a viewer-path ticket this PC hands to `controller`
// (sealed when the meeting has a key), and the ticket the controller reads from
// the field sent by `granter`; none when a sealed meeting's field does not open.
std::string ticket_field(const MeetRuntime& rt, uint64_t controller, const std::string& token);
std::optional<std::string> ticket_from_field(const MeetRuntime& rt, uint64_t granter, const std::string& field);

}  // namespace meetui
