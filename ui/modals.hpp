// The main window's modal dialogs and the per-frame steps that show them and
// act on their outcome, and the look into inbox.txt.
#pragma once

#include <string>
#include <string_view>

#include "ui/app.hpp"

namespace app_modals {

// Each step runs at its place of the update.
void update_running_step(app_core::App& app);
void uninstall_step(app_core::App& app);
void overwrite_step(app_core::App& app);
void password_prompt_step(app_core::App& app);
void setup_step(app_core::App& app);
void add_device_step(app_core::App& app);
// The dialog that renames, regroups, changes the saved password of or removes a saved partner.
void edit_partner_step(app_core::App& app);
void inbox_step(app_core::App& app);

// The add-device check: the error key, or empty when the form may be saved.
// `digits` receives the ID's digits.
std::string_view add_device_error(const app_core::App& app, const app_core::AddDeviceForm& form, std::string& digits);
// Acts on one set-up claim outcome (the reply's password, name, consent and install).
void handle_setup_outcome(app_core::App& app, app_core::SetupOutcome outcome);
// Starts the claim worker unless one runs.
void start_setup_claim(app_core::App& app);

// Whether the password prompt's Enter may connect (a non-space character).
bool has_non_space(std::string_view s);

// The incoming request's buttons act once 800 ms have passed since it arrived
// (a clock that went backwards counts as not yet).
bool request_armed(app_core::Instant asked_at, app_core::Instant now);

// The text of a control link's status.
std::string link_control_status(std::string_view id);

// The largest inbox.txt that is read; a larger one is deleted unread.
inline constexpr uint64_t kInboxCap = 4096;

}  // namespace app_modals

namespace cli_tools {

// Stores a new device password directly, or hands it to an elevated run of the
// program through a private temporary file.
base::Result<app_core::PasswordChange> set_password_elevated(app_core::Services& services, std::string_view new_password);
// The private folder for that file: $XDG_RUNTIME_DIR or the temporary folder,
// "ondara-{uid}", mode 0700, owned by us.
base::Result<std::filesystem::path> private_temp_dir();

}  // namespace cli_tools
