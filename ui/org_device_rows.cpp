/*
 * Draws the parts from which the organisation lists are assembled and turns clicks into entries of
 * the frame's action list. Nothing is carried out here: device_row_actions asks device_buttons
 * what a row offers and appends what was clicked. The other functions draw a single label, pill,
 * button or note in the current palette, or test one flag of a relay record.
 */
#include "ui/org_device_rows.hpp"

#include <imgui.h>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "ui/org_dialogs.hpp"

namespace app_org {

namespace {

constexpr main::Rgba kDangerText{248, 113, 113, 255};

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

}  // namespace

// The labels repeat in each row and no ID scope is pushed here, so the caller has to give each row
// its own ImGui ID; otherwise buttons of different rows would share one.
void device_row_actions(Actions& actions, std::string_view id, std::string_view name, std::optional<bool> online,
                        bool own_org, bool is_admin) {
  DeviceButtons b = device_buttons(online, own_org, is_admin);
  const std::string key(id);
  if (action_button(lit("Fernsteuern"), b.remote_enabled).clicked) actions.push_back(RemoteControl{key});
  ui::note_item("remote:" + key);
  // One flag governs both remaining buttons: a row that offers no renaming offers no removal
  // either.
  if (!b.rename) return;
  ImGui::SameLine();
  if (widgets::small_button(lit("Umbenennen")).clicked) actions.push_back(rename_device_action(id, name));
  ui::note_item("rename:" + key);
  ImGui::SameLine();
  if (danger_button(lit("Entfernen")).clicked) actions.push_back(remove_device_action(id, name));
  ui::note_item("remove:" + key);
}

widgets::Response danger_button(std::string_view text) {
  auto p = main::theme_palette();
  // Red 124/57/57 at alpha 128, kept premultiplied like every palette colour.
  main::Rgba outline = ui::scale(main::Rgba{124, 57, 57, 255}, 128.0f / 255.0f);
  // All three states share one fill, so hovering changes the cursor but not the button. The five
  // colours and two style values pushed here must match the pop counts below.
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::vec4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(kDangerText));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(outline));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  ImGui::PushFont(ui::font_for(ui::Family::Proportional, 12.5f));
  std::string label(text);
  widgets::Response r;
  r.clicked = ImGui::Button(label.c_str());
  ImGui::PopFont();
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  ui::note_item(text);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  ui::hand_cursor_on_hover();
  return r;
}

void online_badge(std::optional<bool> online) {
  if (!online) return;
  auto p = main::theme_palette();
  pill(*online ? "Online" : "Offline", *online ? p.green : p.text_muted);
}

ui::FrameStyle pill_style(main::Rgba colour) {
  ui::FrameStyle fs;
  fs.fill = ui::scale(colour, 0.15f);
  fs.stroke = colour;
  fs.radius = 9;
  fs.margin = {7, 7, 1, 1};
  return fs;
}

void pill(std::string_view text, main::Rgba colour) {
  {
    // The inner block closes the frame before note_item runs, so the pill is complete when it is
    // noted.
    ui::FrameScope frame(pill_style(colour));
    ui::label(text, 11, colour);
  }
  ui::note_item(text);
}

void rights_pills(const std::vector<std::string>& rights) {
  auto p = main::theme_palette();
  if (rights.empty()) {
    ui::label(lit("keine Rechte"), 11.5f, p.text_muted);
    return;
  }
  for (size_t i = 0; i < rights.size(); ++i) {
    // The first pill stays where the caller left the cursor; from the second on, SameLine keeps
    // them in one row.
    if (i > 0) ImGui::SameLine();
    pill(org::right_label(rights[i]), p.accent);
  }
}

void section_title(std::string_view text) {
  ui::space(10);
  ui::label(text, 15, main::theme_palette().text, ui::Family::Head);
  ui::space(4);
}

void fine_print(std::string_view text) { ui::label(text, 10.5f, main::theme_palette().text_muted); }

void empty_note(std::string_view text) {
  auto p = main::theme_palette();
  ui::FrameStyle fs;
  fs.stroke = p.border;
  fs.radius = 8;
  fs.margin = ui::Margin::all(12);
  // Taking the remaining width makes the outline span the list's area however short the text is.
  fs.min_width = ImGui::GetContentRegionAvail().x;
  ui::FrameScope frame(fs);
  ui::wrapped_label(text, 12, p.text_muted);
}

void id_label(std::string_view id) {
  ui::label(setup::group_id_digits(id), 12, main::theme_palette().text, ui::Family::Monospace);
}

// A record without the field, or with 1 or "true" in it, is not own, so is_not_own holds for it.
// Each test and its negation therefore split a list with no record lost or shown twice.
bool is_own(const Json& record) { return flag_is_true(record, "own"); }
bool is_not_own(const Json& record) { return !is_own(record); }
bool is_installer(const Json& record) { return flag_is_true(record, "installer"); }
bool is_not_installer(const Json& record) { return !is_installer(record); }
bool is_orphaned(const Json& record) { return flag_is_true(record, "orphaned"); }
bool is_own_org(const Json& record) { return flag_is_true(record, "own_org"); }
bool is_not_own_org(const Json& record) { return !is_own_org(record); }

}  // namespace app_org
