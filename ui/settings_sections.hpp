// The card bodies of the settings page. Each draws inside its card, works on the
// App's fields and the real stores, and starts the commands its buttons stand for.
#pragma once

#include <string_view>

#include "ui/app.hpp"
#include "gui/widgets.hpp"

namespace app_settings {

void general_section(app_core::App& app);
void install_section(app_core::App& app);
void org_consent_section(app_core::App& app);
// The organisation status of this PC and the button that asks again.
void org_section(app_core::App& app);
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

// Applies, writes and keeps a changed appearance, and switches the language with it.
void save_appearance(app_core::App& app, const main::Appearance& copy);

// A button of the given size: 13.5-point label, panel fill, 1-pixel stroke in the line colour.
widgets::Response outline_button(float width, float height, std::string_view label);

}  // namespace app_settings
