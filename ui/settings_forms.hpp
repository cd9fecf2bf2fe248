// What the settings sections keep between frames: the typed inputs, the texts
// they show under a field, and the small caches they read once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/password_list.hpp"
#include "base/result.hpp"

namespace app_core {
class App;
}

namespace app_settings {

struct Forms {
  // General.
  std::string name_input;
  bool name_loaded = false;
  std::string name_note;  // the outcome of the last save
  // Device password.
  std::string own_password_note;
  // Extra passwords.
  std::string pw_label, pw_value;
  std::string pw_note;          // the rule a typed password broke
  std::string pw_save_error;    // the last failed save
  std::optional<size_t> pw_delete;  // asked to confirm
  bool pw_show_value = false;
  // Access and about: a marker that could not be written.
  std::string marker_error;
  // Account: the device count, read when the last sync changes.
  std::optional<uint64_t> count_for_sync;
  size_t device_count = 0;
  // Feedback.
  bool fb_bug = true;
  std::string fb_text, fb_contact;
  bool fb_waiting = false;  // a message of this form is being sent
  // Elevated starts: the last refusal, and the first argument of the refused start,
  // so only the box whose action was refused shows it.
  std::string admin_error;
  std::string admin_error_of;
  std::string leave_org_error;  // what the elevated leave said when it failed
};

}  // namespace app_settings
