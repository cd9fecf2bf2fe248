// The one-time ticket of the viewer path travels through the meeting server; in a
// meeting sealed end to end it is sealed under a key derived from the meeting key
// and bound to both participants, so the server never sees a usable credential.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meetcontrol {

using MeetingKey = std::array<uint8_t, 32>;

// base64url of nonce(12) | AES-256-GCM ciphertext | tag; `from` grants, `to` controls.
std::string seal_ticket(const MeetingKey& key, uint64_t from, uint64_t to, std::string_view ticket);
// None when the text does not open under this meeting key for these two participants.
std::optional<std::string> open_ticket(const MeetingKey& key, uint64_t from, uint64_t to, std::string_view sealed);

// The "ticket" field as sent: sealed with a meeting key, the plain ticket without one.
std::string ticket_for_wire(const std::optional<MeetingKey>& key, uint64_t from, uint64_t to,
                            std::string_view ticket);
// The ticket as received. With a meeting key an unsealed or foreign text gives none:
// a plain ticket in a sealed meeting means someone on the way replaced it.
std::optional<std::string> ticket_from_wire(const std::optional<MeetingKey>& key, uint64_t from, uint64_t to,
                                            std::string_view field);

}  // namespace meetcontrol
