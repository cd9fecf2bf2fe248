// The start page: this PC's ID and password on the left, a partner's ID and
// password with Connect on the right, and the recent partners and friends.
#pragma once

#include <string>
#include <string_view>

namespace app_core {
class App;
}

namespace app_start {
void start_page(app_core::App& app);
// Clears the shown password after 10 s; asks for repaints every 0.5 s until then.
void password_auto_hide(app_core::App& app);
// The ID text of the own-ID row.
std::string own_id_text(std::string_view own_id);
}  // namespace app_start
