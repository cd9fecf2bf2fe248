// The organisation page's TeamViewer tab: the list of TeamViewer devices in
// sections by group, filtered by the window's search, with connect, copy and
// remove, the import box, and the list's sync with the account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/org_page.hpp"

namespace app_teamviewer {

using teamviewer::Entry;

// Lower case, without blanks, "-", "." and "_".
std::string name_match_key(std::string_view text);
// An empty search matches all; else the folded name, group or note holds it, or the ID (blanks removed).
bool entry_matches(std::string_view folded, const Entry& e);

// Sections in the order of their first entry: the group when it is not blank, else "Ohne Gruppe".
std::vector<std::pair<std::string, std::vector<Entry>>> sections(const std::vector<Entry>& entries);

// What the rows asked for in one frame; the last row that wrote a request wins.
struct TreeRequests {
  std::optional<std::pair<std::string, int>> connect;  // ID, 0 remote control / 1 file transfer
  std::optional<std::string> copy, remove;
};
void entry_tree(const std::vector<Entry>& shown, std::optional<std::string>& selected, TreeRequests& req);

// What the tab needs from the window.
struct TabHooks {
  std::string relay_url, token;  // an empty token: signed out
  std::string search;
  uint64_t now_s = 0;
  std::function<void(const std::string&)> set_clipboard;
  std::function<bool()> teamviewer_installed;  // empty: looked up
  app_org::TvSyncStart sync;                   // empty: the list stays on this PC
};

// Takes an outcome; a sync answer keeps the newer of each entry and drops IDs that are none.
void apply_outcome(app_org::TvState& tv, app_org::TvOutcome outcome, uint64_t now_s);
// The {"entries": [...]} body, tombstones included.
app_org::Json sync_body(const teamviewer::TeamViewerList& list);
// Carries out the tree's requests in the order connect, copy, remove.
void handle_requests(app_org::PageState& page, const TabHooks& h, const TreeRequests& req);

void teamviewer_tab(app_org::PageState& page, const TabHooks& h);

}  // namespace app_teamviewer
