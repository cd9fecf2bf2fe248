// What the main window knows of this PC as a host: its passwords, the service, autostart
// and a running update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/password_list.hpp"

namespace app_core {

// Closed, open with a random password, or open with a given one.
struct PasswordOverwrite {
  std::optional<std::string> given;  // none: a random one
};

// The outcome of a device password change.
struct PasswordChange {
  bool saved_directly = false;
};

struct HostStatus {
  bool has_password = false;  // only whether one is stored; the password itself is not kept
  std::string new_password;
  std::vector<main::PasswordEntry> extra_passwords;
  std::optional<PasswordOverwrite> password_overwrite;
  bool autostart_on = false;
  bool service_running = false;
  bool update_running = false;
};

}  // namespace app_core
