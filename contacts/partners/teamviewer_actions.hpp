// What the TeamViewer list does with a row's menu choice once the frame is drawn:
// start TeamViewer, copy the ID, or turn the entry into a tombstone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "contacts/partners/teamviewer_list.hpp"

namespace teamviewer {

struct ConnectRequest {
  std::string id;
  bool file_transfer = false;
  bool operator==(const ConnectRequest&) const = default;
};

// The list's request slots, empty before every frame.
struct MenuRequests {
  std::optional<ConnectRequest> connect;
  std::optional<std::string> copy;
  std::optional<std::string> remove;
  bool empty() const { return !connect && !copy && !remove; }
};

// "123456789" -> "123 456 789": a blank before every group of three digits from the right.
std::string display_id(std::string_view id);

// Tombstone with `at` = now; `selected` cleared when it held the ID; saved; account copy due again.
void remove_entry(TeamViewerPanel& panel, std::string_view id, uint64_t now);

struct MenuActions {
  std::function<Status(const std::string& text)> copy_text;  // empty: the X11 clipboard
  std::function<Status(std::string_view id, bool file_transfer)> launch;  // empty: teamviewer::launch
};

// Acts on the slots and empties them; outcomes go to panel.message.
void act_on_requests(TeamViewerPanel& panel, MenuRequests& requests, const MenuActions& how, uint64_t now);
void act_on_requests(TeamViewerPanel& panel, MenuRequests& requests, const MenuActions& how = {});

// The CLIPBOARD selection, owned by a process-wide clipboard opened on first use.
Status copy_to_clipboard(const std::string& text);

}  // namespace teamviewer
