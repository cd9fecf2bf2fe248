// Turning a partner ID from the main window into a session, and booking a
// session that ran inside the main window.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/host_state.hpp"
#include "contacts/partners/partners.hpp"
#include "viewer/sesswin_launch.hpp"

namespace app_session {

// The main window's part in starting sessions (fields of its App).
struct StartFlow {
  std::shared_ptr<app_core::HostState> shared;
  std::string partner_field, password_field;
  bool remember = false;
  std::string hint;
  std::optional<std::string> last_partner;
  std::optional<std::string> password_prompt_id;  // the frame shows the password prompt while set
  bool password_needed = false;
  // The main window's one partner list.
  std::shared_ptr<partners::Book> partners = std::make_shared<partners::Book>();
  app_sesswin::Supervisor* launcher = nullptr;
  bool is_session_window = false;
  // The session running inside this window: partner ID and start.
  std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> in_window;
  bool full_screen = false;
  std::optional<std::chrono::steady_clock::time_point> hint_deadline;
  std::function<void(const partners::Book&)> save_partners;  // partners::save when empty
};

// The ASCII digits of UTF-8 text, code point by code point.
std::string typed_digits(std::string_view text);
bool is_own_id(const StartFlow& f, std::string_view text);
// A saved password connects at once; else the password prompt opens.
void connect_to_id(StartFlow& f, const std::string& id);
// From the start page's fields: checks, books the connection, opens the session window.
void connect(StartFlow& f);
// Books the whole seconds of a session that ran in this window.
void finish_session(StartFlow& f, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace app_session
