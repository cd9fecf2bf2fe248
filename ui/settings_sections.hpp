// The card bodies of the settings page. The settings screen's own sections are
// not part of this build; these draw the least the frame needs.
#pragma once

#include "ui/app.hpp"

namespace app_settings {

void general_section(app_core::App& app);
void install_section(app_core::App& app);
void org_consent_section(app_core::App& app);
void access_section(app_core::App& app);
void device_password_section(app_core::App& app);
void extra_passwords_section(app_core::App& app);
void account_card(app_core::App& app);
void privacy_note(app_core::App& app);
void audio_section(app_core::App& app, main::Appearance& copy);
void preset_section(app_core::App& app, main::Appearance& copy);
void accent_section(app_core::App& app, main::Appearance& copy);
void size_corner_section(app_core::App& app, main::Appearance& copy);
void feedback_section(app_core::App& app);
void about_section(app_core::App& app);

// Applies, writes and keeps a changed appearance.
void save_appearance(app_core::App& app, const main::Appearance& copy);

}  // namespace app_settings
