// The control grants this PC has given in a meeting: one per participant, either
// an in-meeting control ("rtc-" id) or the digest of a viewer-path ticket.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace meetcontrol {

struct Grant {
  std::string text;
  base::Clock::time_point granted_at{};
  std::optional<base::Clock::time_point> unmatched_since;
  uint64_t participant = 0;
  bool live = false;
};

struct Grants {
  std::mutex mu;
  std::vector<Grant> list;
};

// Replaces the participant's grant; the old text when it differs from the new one.
std::optional<std::string> set_grant(std::vector<Grant>& grants, uint64_t participant, std::string text,
                                     base::Clock::time_point at);
// All grants, or all of one participant; the rest keep their order.
std::vector<Grant> take_grants(std::vector<Grant>& grants, bool only_participant, uint64_t participant);

// "rtc-" and 18 lower-case hex digits of 9 random bytes.
std::string new_control_id();
bool is_control_id(const std::string& text);

}  // namespace meetcontrol
