/*
 * Draws the boxes for adding a PC, showing a setup code and sharing a group, along with the
 * button, caption and link they use. The values being edited belong to the caller and are changed
 * through references. Results leave in two ways: setup_code_box appends Copy actions, while the
 * add and share boxes set a flag that the caller has to clear and act on. Only a clicked link
 * takes effect directly, through a thread that opens the browser.
 */
#include "ui/org_dialogs.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <thread>

#include "account/browser_login.hpp"
#include "app/i18n.hpp"
#include "gui/toolkit.hpp"

namespace app_org {

namespace {

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

void strong(std::string_view text, float size) { ui::label(text, size, main::theme_palette().text, ui::Family::Head); }

void field_label(std::string_view text) { ui::label(text, 12, main::theme_palette().text_muted); }

bool ascii_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (char(std::tolower(static_cast<unsigned char>(text[i]))) != prefix[i]) return false;
  return true;
}

void open_link(std::string_view url) {
  if (!opens_in_browser(url)) return;
  // The opener waits for its helper; the frame must not.
  try {
    // The thread owns a copy of the address, since the view may be gone once the frame moves on.
    // If no thread can be started, the click has no effect.
    std::thread([u = std::string(url)] { (void)browser_login::open_in_browser(u); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// A disabled button takes the field colour and reports neither clicked nor hovered, as ImGui does
// not count disabled items as hovered by default. The label is also the ID, so two buttons with
// the same text need separate ID scopes.
widgets::Response action_button(std::string_view text, bool enabled) {
  auto p = main::theme_palette();
  main::Rgba fill = enabled ? p.accent : p.faint;  // faint is the palette's field role
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(enabled ? p.background : p.text_muted));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  if (!enabled) ImGui::BeginDisabled(true);
  ImGui::PushFont(ui::font_for(ui::Family::Proportional, 12.5f));
  std::string id(text);
  bool clicked = ImGui::Button(id.c_str());
  ImGui::PopFont();
  widgets::Response r;
  r.clicked = enabled && clicked;
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  ui::note_item(text);
  // Begin and end hang on the same `enabled`, and the pops below match four colours and two style
  // values; ImGui needs each of these stacks balanced.
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  if (enabled) ui::hand_cursor_on_hover();
  return r;
}

void caption(std::string_view text) { ui::label(text, 11.5f, main::theme_palette().text_muted); }

// An address with another scheme, such as mailto:, is still drawn as a link, but a click on it
// opens nothing.
bool opens_in_browser(std::string_view url) { return ascii_prefix(url, "https://") || ascii_prefix(url, "http://"); }

// The link has two layers: an invisible button takes the clicks, then the cursor goes back and the
// text is drawn over it. The ID comes from the address, so showing the same one twice needs
// separate ID scopes.
void hyperlink(std::string_view url) {
  auto p = main::theme_palette();
  ImVec2 size = ui::text_size(url, ui::body_size());
  ImVec2 at = ImGui::GetCursorScreenPos();
  std::string id = "##link" + std::string(url);
  ImGui::InvisibleButton(id.c_str(), size, ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
  // Read before the label is drawn, because these calls refer to the last item and the label may
  // take that place.
  bool hovered = ImGui::IsItemHovered();
  // Left click, a click with a modifier and a middle click all go to the system
  // browser, which decides itself about windows and tabs.
  bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) || ImGui::IsItemClicked(ImGuiMouseButton_Middle);
  ui::note_item(url);
  ImGui::SetCursorScreenPos(at);
  ui::label(url, ui::body_size(), p.accent);
  if (hovered) {
    ImVec2 end(at.x + size.x, at.y + size.y);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(at.x, end.y), end, ui::u32(p.accent));
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (clicked) open_link(url);
}

// `combo_salt` is part of the widget IDs, which keeps several boxes apart; a new salt also gives
// fresh widgets with no list open. `add_clicked` is set here but not cleared.
void add_entry_box(const std::vector<AddEntry>& entries, size_t own_count, std::string& selected_key,
                   std::string& id_text, bool& is_teamviewer, uint64_t combo_salt, bool& add_clicked) {
  strong(lit("Hinzufügen"), 12.5f);
  std::string combo_id = "##add_entry" + std::to_string(combo_salt);
  std::string closed = pc_choice_caption(entries, selected_key);
  ImGui::SetNextItemWidth(300);
  // Window tests find the fields as "add-…:a{salt}".
  const std::string note_key = "a" + std::to_string(combo_salt);
  if (ImGui::BeginCombo(combo_id.c_str(), closed.c_str())) {
    // pc_choice_list places its second heading by this count and would leave it out if the count
    // were too large. With 3 entries, a count of 5 is cut to 3 and the heading lands at the end.
    pc_choice_list(entries, std::min(own_count, entries.size()), selected_key);
    ImGui::EndCombo();
  }
  ui::note_item("add-choice:" + note_key);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(140);
  std::string hint = lit("oder ID eingeben");
  std::string field_id = "##add_id" + std::to_string(combo_salt);
  ImGui::InputTextWithHint(field_id.c_str(), hint.c_str(), &id_text);
  ui::note_item("add-id:" + note_key);
  ImGui::SameLine();
  widgets::check_box(is_teamviewer, lit("ist eine TeamViewer-ID"));
  ImGui::SameLine();
  // The button has the same label in each box, so it is scoped by the salted field ID.
  ImGui::PushID(field_id.c_str());
  if (action_button(lit("Hinzufügen"), true).clicked) add_clicked = true;
  ImGui::PopID();
  ui::note_item("add-submit:" + note_key);
}

void setup_code_box(std::string_view code, std::string_view link, std::string_view command, Actions& actions) {
  std::string title = lit("Setup-Code {code}");
  // 6 is the length of "{code}". A translation without the placeholder is shown as it stands,
  // without the code.
  if (size_t at = title.find("{code}"); at != std::string::npos) title.replace(at, 6, code);
  strong(title, ui::body_size());
  field_label(lit("Link:"));
  ImGui::SameLine();
  hyperlink(link);
  ImGui::SameLine();
  // Copy gets its own string because the action is handled after this call, when the view may no
  // longer be valid.
  if (widgets::small_button(lit("Link kopieren")).clicked) actions.push_back(Copy{std::string(link)});
  caption(lit("Stille Installation: in einer PowerShell als Administrator auf dem neuen PC einfügen."));
  // Position 0 wraps at the right edge of the content area, so a long command breaks instead of
  // running out of sight.
  ImGui::PushTextWrapPos(0.0f);
  ui::label(command, 11, main::theme_palette().text, ui::Family::Monospace);
  ImGui::PopTextWrapPos();
  if (action_button(lit("Installationsbefehl kopieren"), true).clicked) actions.push_back(Copy{std::string(command)});
}

// A right counts when it is both ticked and allowed. share_box hides a right that is not allowed
// but leaves its key in the set, so the set alone can hold too much: with "a" and "b" ticked and
// just "b" allowed, "a" gives false. No list means no limit; an empty list allows nothing.
bool right_chosen(const std::set<std::string>& selected_rights,
                  const std::optional<std::vector<std::string>>& allowed_rights, std::string_view key) {
  if (!selected_rights.contains(std::string(key))) return false;
  return !allowed_rights || std::find(allowed_rights->begin(), allowed_rights->end(), key) != allowed_rights->end();
}

// `pass_on` changes the heading and, through share_scope_choices, drops the whole-organisation
// entry. The e-mail and the date are stored as typed, so checking them is left to the caller.
void share_box(bool pass_on, std::string_view group_name, std::string& email, bool& whole_org,
               std::set<std::string>& selected_rights, const std::optional<std::vector<std::string>>& allowed_rights,
               std::string_view combo_key, std::string& valid_until, bool& share_clicked) {
  if (pass_on) {
    strong(lit("An Mitglieder deiner Organisation weitergeben"), 12.5f);
    caption(lit("Nur an Mitglieder deiner eigenen Organisation, höchstens mit den erhaltenen Rechten."));
  } else {
    std::string title = lit("„{name}“ teilen");
    if (size_t at = title.find("{name}"); at != std::string::npos) title.replace(at, 6, group_name);
    strong(title, 12.5f);
    ImGui::PushTextWrapPos(0.0f);
    caption(lit("Gibt Rechte auf die PCs dieser Gruppe, die deiner Organisation gehören. Fremde PCs und "
                "TeamViewer-Einträge werden nur als Eintrag geteilt. Die Person muss sich einmal bei Brenvik Remote "
                "angemeldet haben."));
    ImGui::PopTextWrapPos();
  }
  std::string key(combo_key);
  // The field IDs that follow are fixed, so this scope is what keeps several share boxes on one
  // page apart.
  ImGui::PushID(key.c_str());
  ImGui::SetNextItemWidth(240);
  std::string hint = lit("E-Mail der Person");
  ImGui::InputTextWithHint("##share_email", hint.c_str(), &email);
  ui::note_item("share-email:" + key);
  ImGui::SameLine();
  // The list works on a number and the form on a flag: true goes in as 1, and 1 comes back as
  // true.
  uint8_t scope = whole_org ? 1 : 0;
  std::string closed = share_scope_caption(scope);
  if (ImGui::BeginCombo("##share_scope", closed.c_str())) {
    share_scope_choices(scope, pass_on);
    ImGui::EndCombo();
  }
  whole_org = scope == 1;

  field_label(lit("Rechte:"));
  for (std::string_view right : kShareRightKeys) {
    if (allowed_rights &&
        std::find(allowed_rights->begin(), allowed_rights->end(), right) == allowed_rights->end())
      continue;
    std::string k(right);
    bool ticked = selected_rights.contains(k);
    ImGui::SameLine();
    ImGui::PushID(k.c_str());
    // `ticked` is a copy read from the set in each frame, so a change has to be written back here
    // or the tick would vanish on the next one.
    if (widgets::check_box(ticked, org::right_label(right)).changed) {
      if (ticked)
        selected_rights.insert(k);
      else
        selected_rights.erase(k);
    }
    ui::note_item("share-right:" + key + ":" + k);
    ImGui::PopID();
  }

  field_label(lit("gültig bis (optional)"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(110);
  ImGui::InputTextWithHint("##share_until", "TT.MM.JJJJ", &valid_until);
  ImGui::SameLine();
  if (action_button(lit("Teilen"), true).clicked) share_clicked = true;
  ui::note_item("share-submit:" + key);
  ImGui::PopID();
}

}  // namespace app_org
