// The groups tab: one card per group with its entries, the admin's buttons, the
// add form of an own group and the share forms.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "ui/org_choices.hpp"
#include "ui/org_page.hpp"

namespace app_org {

// The add form's choices: the organisation's own PCs not in the group yet, then the
// TeamViewer entries not in it; `own_count` is the number of PC choices.
std::vector<Choice> add_candidates(const std::vector<Json>& devices, const std::vector<teamviewer::Entry>& visible_tv,
                                   const Json& group, size_t& own_count);
// The item "Hinzufügen" adds: the chosen candidate wins over a typed ID; fewer than
// 6 digits typed and nothing chosen is the refusal text.
std::variant<Json, std::string> add_item(const GroupAddForm& form);

void group_section(PageState& page, Actions& actions, const Json& group, bool own, bool admin);
// Header, create row, the own groups and then the received ones.
void groups_tab(PageState& page, Actions& actions);

}  // namespace app_org
