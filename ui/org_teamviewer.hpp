// The organisation page's TeamViewer tab: the list of TeamViewer devices in
// sections by group, filtered by the window's search, with connect, copy and
// remove, the import box, and the list's sync with the account.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contacts/partners/teamviewer_actions.hpp"
#include "ui/org_page.hpp"
#include "ui/teamviewer_import.hpp"

namespace app_teamviewer {

using teamviewer::Entry;

// Lower case, without blanks, "-", "." and "_".
std::string name_match_key(std::string_view text);
// An empty search matches all; else the folded name, group or note holds it, or the ID (blanks removed).
bool entry_matches(std::string_view folded, const Entry& e);

// Sections in the order of their first entry: the group when it is not blank, else "Ohne Gruppe".
std::vector<std::pair<std::string, std::vector<Entry>>> sections(const std::vector<Entry>& entries);

// The rows' requests of one frame go to `req` (the last row that wrote a slot wins).
void entry_tree(const std::vector<Entry>& shown, std::optional<std::string>& selected, teamviewer::MenuRequests& req);

// What the tab needs from the window.
struct TabHooks {
  std::string relay_url;
  std::optional<std::string> token;  // none: signed out, the list stays on this PC
  std::string search;
  uint64_t now_s = 0;
  std::function<bool()> teamviewer_installed;  // empty: looked up
  teamviewer::MenuActions actions;             // copy and launch; empty members: the real ones
};

// Steps of one frame: the waiting outcome, the account copy when due, header, import box,
// the tree, and afterwards what its rows asked for.
void teamviewer_tab(WindowList& tv, const TabHooks& h);

}  // namespace app_teamviewer
