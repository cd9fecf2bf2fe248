// The card shown instead of a meeting whose link has expired.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/widgets.hpp"

namespace main {
struct Frame;
}

namespace meetwindow {

// The expired-link card; `choice` becomes 0 (back) or 1 (reopen), stays otherwise.
struct ExpiredLink {
  bool own_meeting = false;
  std::string title;
  std::string status;  // error text of a failed reopen
  bool reopening = false;
};
// While reopening, the spinner asks `frame` (when given) for a repaint within 60 ms.
void expired_link_view(const MeetColors& c, const ExpiredLink& link, uint8_t& choice, main::Frame* frame = nullptr);
// The same card by the meeting screens' arguments (status 1: reopenable by this user).
void ended_view(const MeetColors& c, uint8_t status, std::string_view meeting_id, std::string_view error,
                bool busy, uint8_t& choice, main::Frame* frame = nullptr);

}  // namespace meetwindow
