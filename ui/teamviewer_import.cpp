/*
 * Draws the box that fills the TeamViewer list from a script token or a CSV export. Both ways
 * write into the panel held by the app's one WindowList, which is created on first use. The web
 * import runs as a task and its result waits until a later frame applies it, while a chosen file
 * is imported within the frame that returns it.
 */
#include "ui/teamviewer_import.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include "app/i18n.hpp"
#include "contacts/partners/teamviewer_import.hpp"
#include "ui/app.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_teamviewer {

namespace {

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

}  // namespace

WindowList& window_list(app_core::App& app) {
  // The saved list is read only while the slot is empty; later calls return the same record, so
  // its unsaved panel state survives from frame to frame.
  if (!app.partners.teamviewer) {
    app.partners.teamviewer = std::make_shared<WindowList>();
    app.partners.teamviewer->panel.entries = teamviewer::load_list().entries;
  }
  return *app.partners.teamviewer;
}

void import_panel(WindowList& list) {
  auto p = main::theme_palette();
  auto& panel = list.panel;
  ui::wrapped_label(lit("Geräte aus TeamViewer übernehmen: mit einem Skript-Token aus der TeamViewer Management "
                        "Console oder aus einer exportierten CSV-Datei."),
                    11.5f, p.text_muted);
  ui::space(4);
  ImGui::SetNextItemWidth(std::min(320.0f, ImGui::GetContentRegionAvail().x));
  ImGui::InputTextWithHint("##tvtoken", lit("Skript-Token").c_str(), &panel.token, ImGuiInputTextFlags_Password);
  ui::note_item("tv-import:token");
  ImGui::SameLine();
  const bool enabled = teamviewer::web_import_enabled(panel);
  ImGui::BeginDisabled(!enabled);
  bool load = widgets::small_button(lit("Von TeamViewer laden")).clicked;
  ImGui::EndDisabled();
  ui::note_item("tv-import:load");
  if (load && enabled) teamviewer::start_web_import(panel, list.run);
  ui::space(4);
  if (widgets::small_button(lit("CSV-Datei wählen …")).clicked)
    app_session::open_file_picker(list.picker, lit("CSV-Datei wählen"));
  ui::note_item("tv-import:csv");
  // The picker is drawn each frame and yields a value only once it has one. An empty choice is
  // ignored, and of several files only the first is imported.
  if (auto chosen = app_session::draw_file_picker(list.picker); chosen && !chosen->empty())
    teamviewer::import_file(panel, chosen->front());
}

void import_panel(app_core::App& app) {
  auto& list = window_list(app);
  // Applied before drawing, so this frame already shows the imported state.
  teamviewer::apply_waiting_result(list.panel);
  import_panel(list);
  if (!list.panel.message.empty()) {
    ui::space(4);
    ui::wrapped_label(list.panel.message, 11.5f, main::theme_palette().text_muted);
  }
}

}  // namespace app_teamviewer
