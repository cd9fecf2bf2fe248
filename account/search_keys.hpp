// Search keys of names (the organisation page's searches) and the TeamViewer
// list's search filter.
#pragma once

#include <string>
#include <string_view>

#include "contacts/partners/teamviewer_list.hpp"

namespace main {
// Drops ' ', '-', '.', '_'; lower-cases A-Z and, from U+00C0 on, every character by
// its full Unicode lower-case mapping; everything else stays as it is.
std::string name_match_key(std::string_view text);
}  // namespace main

namespace teamviewer {
// `query_key` is already a search key: empty matches all; then name, group and
// note by their keys; last the unfolded ID without the query's spaces.
bool entry_matches(std::string_view query_key, const Entry& entry);
}  // namespace teamviewer
