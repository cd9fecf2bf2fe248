// The boxes the organisation page draws inline (add a PC to a group, a fresh
// setup code, share a group) and the two small widgets the page's lists use.
// They only draw and record: flags and fields of the page's state change, or an
// action is queued; the page acts on them after the frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ui/org_choices.hpp"
#include "ui/org_page.hpp"
#include "gui/widgets.hpp"

namespace app_org {

// One choice of the add box: first = the key the page uses, second = the label shown.
using AddEntry = Choice;

// The right keys in the order the share box offers them.
inline constexpr std::array<std::string_view, 5> kShareRightKeys = {"view", "control", "files", "unattended",
                                                                   "share"};

// An accent button at 12.5 points; disabled it is dimmed and never reports a click.
widgets::Response action_button(std::string_view text, bool enabled);
// Small secondary text (11.5 points).
void caption(std::string_view text);

void add_entry_box(const std::vector<AddEntry>& entries, size_t own_count, std::string& selected_key,
                   std::string& id_text, bool& is_teamviewer, uint64_t combo_salt, bool& add_clicked);

void setup_code_box(std::string_view code, std::string_view link, std::string_view command, Actions& actions);

void share_box(bool pass_on, std::string_view group_name, std::string& email, bool& whole_org,
               std::set<std::string>& selected_rights, const std::optional<std::vector<std::string>>& allowed_rights,
               std::string_view combo_key, std::string& valid_until, bool& share_clicked);

// The key is chosen and, when a list of allowed rights is given, allowed.
bool right_chosen(const std::set<std::string>& selected_rights,
                  const std::optional<std::vector<std::string>>& allowed_rights, std::string_view key);

// A link drawn as text; a click opens it in the system browser, http(s) links only.
void hyperlink(std::string_view url);
bool opens_in_browser(std::string_view url);

}  // namespace app_org
