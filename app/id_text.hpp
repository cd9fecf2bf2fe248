// Grouped display of numeric IDs.
#pragma once

#include <string>
#include <string_view>

namespace partners {
// 9 characters as "123 456 789", 10 as "1 234 567 890"; anything else unchanged.
std::string format_id(std::string_view id);
}  // namespace partners

namespace setup {
// Groups of three characters counted from the right: "12345" -> "12 345".
std::string group_id_digits(std::string_view text);
}  // namespace setup

namespace main {
// The icon image size for a system small-icon width: the next of 16..64, at most 64.
int app_icon_size(int small_icon_width);
}  // namespace main
