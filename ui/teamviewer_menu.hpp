// The context menu of a TeamViewer list row: it only records the choice in the
// list's request slots; the list acts on them after the frame (act_on_requests).
#pragma once

#include <string>

#include "contacts/partners/teamviewer_actions.hpp"

namespace teamviewer {

// The menu body, drawn inside an open popup; a click fills its slot and closes the popup.
// Items are noted as "tv-menu:connect", "tv-menu:transfer", "tv-menu:copy", "tv-menu:remove".
void entry_menu(const std::string& id, MenuRequests& requests);

}  // namespace teamviewer
