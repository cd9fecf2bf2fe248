/*
 * Draws the entries of two drop-downs and supplies the texts they show while closed. No state is
 * kept here: the dialog passes its current value by reference, and a click on another entry
 * overwrites it at once. The captions are worked out from that same value, so the closed box
 * follows the click.
 */
#include "ui/org_choices.hpp"

#include <imgui.h>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "gui/fragment_text.hpp"

namespace app_org {
namespace {

constexpr float kHeadingPoints = 11.0f;

void heading(std::string_view text) {
  ui_text::label(text, kHeadingPoints, main::theme_palette().text_muted);  // read afresh for each heading
}

// Selected while the current value equals the entry's; a click changes a different value only.
template <class T>
void selectable_entry(int id, std::string_view label, const T& value, T& current) {
  // The index serves as the ID, so two entries with the same label stay separate widgets.
  ImGui::PushID(id);
  std::string text(label);
  if (ImGui::Selectable(text.c_str(), current == value) && current != value) current = value;
  ImGui::PopID();
}

}  // namespace

void pc_choice_list(const std::vector<Choice>& entries, size_t own_count, std::string& chosen) {
  heading(i18n::tr_literal("Eigene PCs"));
  auto teamviewer = [] {
    ImGui::Separator();
    heading("TeamViewer");
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    // With three entries and `own_count` 2, the heading comes before index 2. With 0 it comes
    // before the first entry.
    if (i == own_count) teamviewer();
    selectable_entry(int(i), entries[i].second, entries[i].first, chosen);
  }
  if (entries.size() == own_count) teamviewer();
}

void share_scope_choices(uint8_t& scope, bool within_organisation) {
  selectable_entry<uint8_t>(0, i18n::tr_literal("nur diese Person"), 0, scope);
  if (!within_organisation) selectable_entry<uint8_t>(1, i18n::tr_literal("ihre ganze Organisation"), 1, scope);
}

std::string pc_choice_caption(const std::vector<Choice>& entries, const std::string& chosen) {
  for (const auto& [value, label] : entries)
    if (value == chosen) return label;
  // A value that matches no entry, such as one whose PC has left the list, shows the prompt.
  return std::string(i18n::tr_literal("PC oder TeamViewer-Eintrag wählen …"));
}

std::string share_scope_caption(uint8_t scope) {
  return std::string(i18n::tr_literal(scope == 0 ? "nur diese Person" : "ihre ganze Organisation"));
}

}  // namespace app_org
