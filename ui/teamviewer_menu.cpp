/*
 * Draws the row's four menu items and turns a click into a request that carries the row's ID.
 * Connect and transfer share one slot and differ only in the flag.
 */
#include "ui/teamviewer_menu.hpp"

#include <imgui.h>

#include "app/i18n.hpp"
#include "gui/toolkit.hpp"

namespace teamviewer {
namespace {

bool item(std::string_view german, const char* name) {
  std::string label(i18n::tr_literal(german));
  bool clicked = ImGui::MenuItem(label.c_str());
  ui::note_item(name);
  return clicked;
}

}  // namespace

void entry_menu(const std::string& id, MenuRequests& requests) {
  bool chosen = false;
  // The comma keeps both assignments under the one if, so an unclicked item leaves its slot and
  // the popup alone.
  if (item("Mit TeamViewer verbinden", "tv-menu:connect")) requests.connect = ConnectRequest{id, false}, chosen = true;
  if (item("Dateiübertragung (TeamViewer)", "tv-menu:transfer")) requests.connect = ConnectRequest{id, true}, chosen = true;
  if (item("ID kopieren", "tv-menu:copy")) requests.copy = id, chosen = true;
  if (item("Aus der Liste entfernen", "tv-menu:remove")) requests.remove = id, chosen = true;
  if (chosen) ImGui::CloseCurrentPopup();
}

}  // namespace teamviewer
