// The popup lists of two organisation dialogs: the PC or TeamViewer entry to add,
// and whom a share reaches. The chosen value belongs to the dialog.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace app_org {

// (value, label): the organisation's own PCs first, then the TeamViewer entries.
using Choice = std::pair<std::string, std::string>;

// Draws "Eigene PCs", the own entries, a separator and "TeamViewer" (once, before
// the first TeamViewer entry or at the end), then those entries. A click on an
// entry whose value differs from `chosen` sets `chosen` to that value.
void pc_choice_list(const std::vector<Choice>& entries, size_t own_count, std::string& chosen);

// 0 = only this person, 1 = the person's whole organisation (not offered while the
// share passes rights on within the user's own organisation).
void share_scope_choices(uint8_t& scope, bool within_organisation);

// The texts the dialogs' drop-downs show for the current value.
std::string pc_choice_caption(const std::vector<Choice>& entries, const std::string& chosen);
std::string share_scope_caption(uint8_t scope);

}  // namespace app_org
