// Meeting tickets: one-time tokens that stand in for the password when a meeting
// participant is let in to control this PC. Kept sealed in meet_tickets.json
// (mode 0600); at most 8, each valid for 180 seconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace meetticket {

struct MeetTicket {
  std::string t;     // token
  std::string w;     // label
  uint64_t bis = 0;  // valid while now < bis (seconds since 1970)
};

inline constexpr std::string_view kTokenAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr size_t kMaxTickets = 8;
inline constexpr uint64_t kLifetimeSeconds = 180;

std::filesystem::path tickets_path();
// SHA-256("brenvik-remote meeting ticket v1" 0x00 token), first 8 bytes as 16 hex digits.
std::string ticket_digest(std::string_view token);

std::string create_ticket(std::string_view label, const base::Clock& clock = *base::system_clock());
std::vector<MeetTicket> load_tickets(const base::Clock& clock = *base::system_clock());
void save_tickets(const std::vector<MeetTicket>& tickets);
void remove_token(std::string_view token, const base::Clock& clock = *base::system_clock());
void remove(std::string_view digest, const base::Clock& clock = *base::system_clock());
// One element of the file; nothing unless it is a valid, openable, unexpired ticket.
std::optional<MeetTicket> read_claims(const nlohmann::json& entry, uint64_t now);

// Parsing of the file's text, as load_tickets does after reading it.
std::vector<MeetTicket> parse_tickets(std::string_view text, uint64_t now);
// Label as stored: control characters dropped, at most 48 characters.
std::string clean_label(std::string_view label);

}  // namespace meetticket
