// Sending a user's feedback: the request the form composes and the sender thread,
// which leaves its outcome in the process-wide feedback status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/locked.hpp"

namespace feedback {

// The status the form shows: 0 idle, 1 sending, 2 delivered, 3 failed; and the text under the form.
std::atomic<uint8_t>& state();
app_core::Locked<std::string>& text();

// VN_FEEDBACK_URL when set; else the relay's host with "/vn-feedback".
std::string feedback_url(std::string_view relay_url);

struct Message {
  bool error_report = false;  // "fehler", else "idee"
  std::string text, contact, version, id, device;
};
// The seven members in their order; the text cut to 4000 and the contact to 200
// characters, then trimmed. `os` names this platform.
std::string body(const Message& m);

// The sender thread's body: one POST, then state 2 or 3 with its text.
void send(std::string url, std::string body);

// The form's start: a blank text sets state 3 with the hint and sends nothing;
// otherwise state 1, the text emptied and a sender thread started. False when nothing was sent.
bool start(std::string url, const Message& m);

// The program version the body carries ("0.42.60").
std::string program_version();

}  // namespace feedback
