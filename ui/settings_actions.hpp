// What the settings sections' buttons do: each change is written to disk and put
// in force in this process at once; elevated work starts the own program file.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/host_state.hpp"
#include "app/password_list.hpp"
#include "base/result.hpp"
#include "ui/settings_forms.hpp"

namespace app_core {
class App;
}

namespace app_settings {

// The text key of the rule a new password breaks (trimmed, at least 8 characters,
// at most ten entries, no second entry with the same password); none when it may be added.
std::optional<std::string_view> extra_password_refusal(const std::vector<main::PasswordEntry>& list,
                                                       std::string_view trimmed_password);
// The add button: checks the typed password, appends the entry, clears the inputs
// and saves the list. A failed save leaves the list as it was on disk and in memory.
void add_extra_password(app_core::App& app);
// Removes the entry at `index` and saves; a failed save keeps it.
void delete_extra_password(app_core::App& app, size_t index);

// Creates (present) or removes the marker file `name` in the configuration folder.
Status set_marker(std::string_view name, bool present);
// The clipboard switch: the noclip marker and the host state's flag (the flag follows at once).
Status set_clipboard_sharing(app_core::AppShared& shared, bool on);

// Stores the typed name and makes it this process's name; an empty cleaned name
// goes back to the PC's own name.
Status apply_device_name(app_core::App& app, std::string_view text);
// The own-password button: the typed password, trimmed, when it has at least 8
// characters, goes to the overwrite dialog; else the too-short note.
void apply_own_password(app_core::App& app);

// The browser sign-in on a worker; the outcome arrives through the account state.
void start_sign_in(app_core::App& app);
// Removes account.json and forgets the session in this process.
void sign_out(app_core::App& app);

// Starts the own program file elevated with `args`; a refusal is kept for the section to show.
void run_elevated(app_core::App& app, std::vector<std::string> args);
// The last refusal of an elevated start when its first argument is one of `firsts`, else empty.
std::string_view admin_error_for(app_core::App& app, std::initializer_list<std::string_view> firsts);
// Leaves the organisation through an elevated copy; its error output is the failure, and
// after a success the membership is asked for anew.
void leave_org(app_core::App& app);

// The App's record, made on first use.
Forms& forms(app_core::App& app);

}  // namespace app_settings
