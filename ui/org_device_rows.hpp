// The pieces the organisation page builds its PC, group and share lists from:
// the buttons of one PC row, the small list widgets and the flag tests that sort
// the relay's records into the page's sections.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/org_page.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_org {

// "Fernsteuern" (dimmed while the PC is offline), and for admins on the
// organisation's own PCs "Umbenennen" and "Entfernen".
void device_row_actions(Actions& actions, std::string_view id, std::string_view name, std::optional<bool> online,
                        bool own_org, bool is_admin);

widgets::Response danger_button(std::string_view text);
// Nothing while unknown; "Online" or "Offline".
void online_badge(std::optional<bool> online);
void pill(std::string_view text, main::Rgba colour);
// The pill's frame: the colour at 15 % as fill, the colour itself as outline.
ui::FrameStyle pill_style(main::Rgba colour);
// One accent pill per right key, in list order; "keine Rechte" for none.
void rights_pills(const std::vector<std::string>& rights);
void section_title(std::string_view text);
void fine_print(std::string_view text);
// The outlined note shown in place of an empty list.
void empty_note(std::string_view text);
// The ID in groups of three digits, monospace.
void id_label(std::string_view id);

// Flag tests on a relay record; anything but the JSON value true counts as unset.
bool is_own(const Json& record);
bool is_not_own(const Json& record);
bool is_installer(const Json& record);
bool is_not_installer(const Json& record);
bool is_orphaned(const Json& record);
bool is_own_org(const Json& record);
bool is_not_own_org(const Json& record);

}  // namespace app_org
