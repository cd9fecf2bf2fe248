/*
 * Builds the organisation page's frame, its devices tab, the dialogs and the helpers the other
 * tabs share. Drawing functions read JSON from the page state and append actions to a list instead
 * of carrying them out, so the data stays stable while it is drawn. A rename or removal takes two
 * steps: a button queues a Rename or Confirm with path and body, and the matching dialog later
 * turns that into a Post. Flags are read strictly, so a missing or oddly typed field gives no
 * admin view. Names from other people are cleaned before the device table shows them.
 */
#include "ui/org_page.hpp"

#include "ui/page_pieces.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/json_access.hpp"
#include "app/viewer_identity.hpp"
#include "base/utf8.hpp"
#include "gui/icons.hpp"
#include "ui/org_device_rows.hpp"
#include "ui/org_dialogs.hpp"
#include "ui/teamviewer_import.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace org {

// These keys are the ones offered by the share box, so a key added there needs a label here; until
// then it shows as "?".
std::string right_label(std::string_view key) {
  if (key == "view") return std::string(i18n::tr_literal("Ansehen"));
  if (key == "control") return std::string(i18n::tr_literal("Steuern"));
  if (key == "files") return std::string(i18n::tr_literal("Dateien"));
  if (key == "share") return std::string(i18n::tr_literal("Weitergeben"));
  if (key == "unattended") return std::string(i18n::tr_literal("PC-Einstellungen"));
  return "?";
}

}  // namespace org

namespace app_org {

using texts::filled;
using texts::lit;

namespace {

constexpr main::Rgba kSessions{196, 181, 253, 255};

// The search resumes behind the inserted text, so a device that is itself called "{name}" is not
// replaced again without end. `what` must not be empty, as an empty text matches at every
// position.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// A button drawn with the given colours and a label at 12.5 points; noted for automation.
bool styled_button(std::string_view text, main::Rgba fill, main::Rgba label, std::optional<main::Rgba> outline,
                   bool enabled) {
  // The same fill for the normal, hovered and pressed state switches off ImGui's own colour
  // change.
  ImGui::PushStyleColor(ImGuiCol_Button, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ui::vec4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, ui::vec4(label));
  // Without an outline the border takes the fill colour and a width of 0, which lets the number of
  // pushed styles stay the same in both cases.
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(outline.value_or(fill)));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outline ? 1.0f : 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8.0f);
  if (!enabled) ImGui::BeginDisabled(true);
  ImGui::PushFont(ui::font_for(ui::Family::Proportional, 12.5f));
  // The label is the id: callers scope rows with their own ids, and a layout that
  // settles over a frame or two must not lose a click.
  std::string id(text);
  bool clicked = ImGui::Button(id.c_str());
  ImGui::PopFont();
  ui::note_item(text);
  if (!enabled) ImGui::EndDisabled();
  // The counts must match the pushes above, two variables and five colours; otherwise the style
  // leaks into whatever is drawn next.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(5);
  if (enabled) ui::hand_cursor_on_hover();
  return enabled && clicked;
}

}  // namespace

bool is_admin(const Json& me) { return flag_is_true(me, "is_admin"); }

// The type is checked before the value is read, so the number 1 and the text "true" both count as
// not set.
bool flag_is_true(const Json& item, std::string_view key) {
  if (!item.is_object()) return false;
  auto it = item.find(key);
  return it != item.end() && it->is_boolean() && it->get<bool>();
}

// The results point into `list` and copy nothing. The caller has to keep that vector alive and
// unchanged while it uses them, and must not pass a temporary.
std::pair<std::vector<const Json*>, std::vector<const Json*>> split_by(const std::vector<Json>& list,
                                                                      std::string_view key) {
  std::pair<std::vector<const Json*>, std::vector<const Json*>> out;
  for (const Json& e : list) (flag_is_true(e, key) ? out.first : out.second).push_back(&e);
  return out;
}

std::vector<OrgTab> visible_tabs(bool admin) {
  if (admin) return {OrgTab::Devices, OrgTab::Groups, OrgTab::Shares, OrgTab::Setup, OrgTab::Audit, OrgTab::TeamViewer};
  return {OrgTab::Devices, OrgTab::Groups, OrgTab::TeamViewer};
}

std::string tab_label(OrgTab tab) {
  switch (tab) {
    case OrgTab::Devices: return lit("Geräte");
    case OrgTab::Groups: return lit("Gruppen");
    case OrgTab::Shares: return lit("Freigaben");
    case OrgTab::Setup: return lit("Einrichten");
    case OrgTab::Audit: return lit("Protokoll");
    case OrgTab::TeamViewer: return "TeamViewer";
  }
  return "?";
}

std::string tail_text(const Json& me) {
  return pieces::org_line_text(main::json_text(me, "name"), main::json_text(me, "email"), is_admin(me),
                               main::json_u64(me, "org"));
}

void tab_bar(bool admin, OrgTab current, const Json& me, Actions& actions) {
  auto p = main::theme_palette();
  for (OrgTab t : visible_tabs(admin)) {
    bool on = t == current;
    std::string label = tab_label(t);
    ImGui::PushID(int(t));
    bool clicked = styled_button(label, on ? ui::scale(p.accent, 0.16f) : main::Rgba{0, 0, 0, 0},
                                 on ? p.text : p.text_muted, on ? ui::scale(p.accent, 0.5f) : p.border, true);
    ImGui::PopID();
    // A click on the tab already shown queues nothing.
    if (clicked && !on) actions.push_back(SwitchTab{t});
    ImGui::SameLine();
  }
  // The right-hand part: refresh and who is signed in.
  std::string tail = tail_text(me);
  // Reserves the text width plus 40 for the rest of the line. If the tabs already reach that far,
  // the cursor stays and the text follows them directly.
  float w = ui::text_size(tail, 11.5f).x + 40;
  float right = ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetCursorPosX() < right - w) ImGui::SetCursorPosX(right - w);
  if (pieces::org_line(tail, p.text_muted)) actions.push_back(Reload{});
}

// `online` has three states, and an empty optional compares unequal to false. Remote control is
// therefore disabled only for a PC known to be offline; with an unknown status it stays available.
DeviceButtons device_buttons(std::optional<bool> online, bool own, bool admin) {
  return {online != false, own && admin, own && admin};
}

// Carries the current name in `third` and only the vnid in the body, which rename_post later
// completes with the new name.
OrgAction rename_device_action(std::string_view vnid, std::string_view name) {
  Rename r;
  r.text = lit("Neuer Name für den PC");
  r.path = "org/device/rename";
  r.third = std::string(name);
  r.body = {{"vnid", vnid}};
  return r;
}

OrgAction remove_device_action(std::string_view vnid, std::string_view name) {
  Confirm c;
  c.text = lit("{name} aus der Organisation entfernen? Alle Freigaben dieses PCs enden.");
  // A PC without a name is called by its grouped digits, so the question still says which one is
  // meant.
  replace_all(c.text, "{name}", name.empty() ? setup::group_id_digits(vnid) : std::string(name));
  c.path = "org/device/remove";
  c.third = lit("Entfernt.");
  c.body = {{"vnid", vnid}};
  return c;
}

// Counts the live sessions for the headline and lists all sessions in the hover text, one line
// each. Two live and one waiting session give a headline with 2 and three hover lines.
std::optional<SessionsBadge> sessions_badge(const Json& device, int64_t now_s) {
  const auto sessions = main::json_array(device, "sessions");
  if (sessions.empty()) return std::nullopt;
  int live = 0;
  std::string hover;
  for (const Json& s : sessions) {
    bool is_live = main::json_string(s, "state") == "live";
    live += is_live;
    // The viewer's name comes from outside: cleaned like every text about other people.
    std::string who = account::clean_identity_text(main::json_string(s, "name"), 64);
    if (who.empty()) who = lit("Unbekannt");
    // Puts the kind in front of the viewer's name, unless the name already begins with it and
    // would show it twice.
    if (main::json_string(s, "kind") == "corvo" && !who.starts_with("Corvo")) who = "Corvo (" + who + ")";
    std::string state;
    if (is_live) {
      // "since" is in milliseconds and now_s in seconds. With since 600000 and now_s 725, 125
      // seconds have passed, which shows as 2 minutes. A start time ahead of the local clock is
      // held at 0 instead of going negative.
      int64_t since_s = int64_t(main::json_u64(s, "since") / 1000);
      int64_t minutes = std::max<int64_t>(0, std::max<int64_t>(now_s, 0) - since_s) / 60;
      state = i18n::tr_fmt("seit {} min", minutes);
    } else {
      state = lit("wartet auf Bestätigung");
    }
    if (!hover.empty()) hover += '\n';
    hover += who + " \u2013 " + state;
  }
  // With no live session left, all of them are waiting for confirmation, and the headline says it
  // is connecting.
  return SessionsBadge{live > 0 ? i18n::tr_fmt("{} aktiv", live) : lit("verbindet …"), hover};
}

// grid_id has to differ between tables drawn on the same page, as with "own" and "shared" in
// devices_tab.
void devices_table(Actions& actions, const std::vector<const Json*>& rows, bool own, bool admin,
                   const char* grid_id, int64_t now_s) {
  if (rows.empty()) {
    empty_note(own ? lit("Noch keine PCs in deiner Organisation. Unter „Einrichten“ einen Setup-Code erstellen und den "
                         "PC damit installieren.")
                   : lit("Mit dir wurden noch keine PCs geteilt."));
    return;
  }
  auto p = main::theme_palette();
  if (begin_grid(grid_id, 5, {"Name", "ID", "Status", "Deine Rechte"})) {
    int row = 0;
    for (const Json* d : rows) {
      ImGui::PushID(row++);
      // A PC names itself when it claims a code: cleaned before it is drawn.
      std::string vnid = main::json_text(*d, "vnid"), name = account::clean_identity_text(main::json_text(*d, "name"), 80);
      auto online = main::json_online(*d);
      ImGui::TableNextColumn();
      ui::label(name.empty() ? lit("(ohne Namen)") : name, 12.5f, p.text);
      ui::note_item("org-pc:" + vnid);
      ImGui::TableNextColumn();
      id_label(vnid);
      ImGui::TableNextColumn();
      online_badge(online);
      // A second automation name exists only while the PC is known to be online, so its presence
      // alone tells the status.
      if (online == true) ui::note_item("org-pc-online:" + vnid);
      if (own) {
        if (auto b = sessions_badge(*d, now_s)) {
          // Tests whether the status is known, not whether the PC is online; the pill joins the
          // badge's line in both known cases.
          if (online) ImGui::SameLine();
          pill(b->headline, kSessions);
          // The hover test refers to the item drawn last, so it has to follow the pill directly.
          // The text goes through "%s" because names may contain percent signs.
          if (ImGui::IsItemHovered() && !b->hover.empty()) ImGui::SetTooltip("%s", b->hover.c_str());
        }
      }
      ImGui::TableNextColumn();
      rights_pills(main::json_string_list(*d, "rights"));
      ImGui::TableNextColumn();
      device_row_actions(actions, vnid, name, online, own, admin);
      ImGui::PopID();
    }
    end_grid();
  }
}

void devices_tab(const PageState& page, Actions& actions, int64_t now_s) {
  bool admin = is_admin(page.data.me);
  auto [own, shared] = split_by(page.data.devices, "own_org");
  section_title(lit("PCs deiner Organisation"));
  note(admin ? lit("Als Admin hast du alle Rechte auf diese PCs. Ob die Person am PC bestätigen muss, entscheidet die "
                   "Einstellung auf dem PC selbst.")
             : lit("Diese PCs gehören deiner Organisation. Rechte hast du nur, wenn ein Admin sie dir gegeben hat oder du "
                   "den PC eingerichtet hast."));
  ui::space(4);
  devices_table(actions, own, true, admin, "own", now_s);
  section_title(lit("Mit dir geteilt"));
  devices_table(actions, shared, false, admin, "shared", now_s);
}

// Loads on the first call and returns the same list afterwards, so edits made to it in memory are
// kept. The reference is valid as long as page.tv holds that list.
app_teamviewer::WindowList& tv_list(PageState& page) {
  if (!page.tv) {
    page.tv = std::make_shared<app_teamviewer::WindowList>();
    page.tv->panel.entries = teamviewer::load_list().entries;
  }
  return *page.tv;
}

// Blank input returns false and leaves the field as it is. Otherwise the field is emptied as soon
// as the Post is queued, not when it is answered.
bool create_group(std::string& name, Actions& actions) {
  std::string trimmed(base::trim_unicode(name));
  if (trimmed.empty()) return false;
  actions.push_back(Post{{{"name", trimmed}}, "org/group/create", lit("Gruppe angelegt.")});
  name.clear();
  return true;
}

void groups_header(PageState& page, Actions& actions) {
  section_title(lit("Gruppen deiner Organisation"));
  if (!is_admin(page.data.me)) {
    note(lit("Gruppen anlegen und teilen dürfen nur Admins."));
    return;
  }
  // 80 characters of up to four UTF-8 bytes are 320 bytes, plus one for the terminator. copy
  // writes no terminator itself; the zeroed array and the limit of size minus one provide it.
  char buf[321] = {};
  page.new_group.copy(buf, std::min(page.new_group.size(), sizeof buf - 1));
  ImGui::SetNextItemWidth(260);
  std::string hint = lit("Name der neuen Gruppe");
  if (ImGui::InputTextWithHint("##newgroup", hint.c_str(), buf, sizeof buf)) page.new_group = buf;
  ui::note_item("new-group");
  // At most 80 characters.
  auto cps = base::utf8_decode(page.new_group);
  // Cuts by code points, since cutting bytes could split a character such as "ü". This comes
  // before the button, so create_group gets the shortened name.
  if (cps.size() > 80) cps.resize(80), page.new_group = base::utf8_encode(cps);
  ImGui::SameLine();
  if (action_button(lit("Gruppe anlegen"), true).clicked) create_group(page.new_group, actions);
}

// Copies the pending body, so the id set by the action survives and only "name" is added or
// replaced. A body that is not an object is replaced by an empty one.
Post rename_post(const Pending& pending, std::string_view name) {
  Json body = pending.body.is_object() ? pending.body : Json::object();
  body["name"] = std::string(base::trim_unicode(name));
  return Post{std::move(body), pending.path, lit("Gespeichert.")};
}

void confirm_dialog(const Pending& pending, Actions& actions, bool& close) {
  auto p = main::theme_palette();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 340);
  ui::label(pending.text, 13, p.text);
  ImGui::PopTextWrapPos();
  ui::space(10);
  if (danger_button(lit("Ja")).clicked) {
    // Path, body and success text pass through unchanged, so whoever builds the Confirm decides
    // what is sent.
    actions.push_back(Post{pending.body, pending.path, pending.third});
    close = true;
  }
  ImGui::SameLine();
  if (widgets::small_button(lit("Abbrechen")).clicked) close = true;
}

// `name` belongs to the caller and has to persist between frames; the buffer is refilled from it
// on each call.
void rename_dialog(const Pending& pending, std::string& name, Actions& actions, bool& close) {
  char buf[321] = {};
  name.copy(buf, std::min(name.size(), sizeof buf - 1));
  ImGui::SetNextItemWidth(320);
  if (ImGui::InputText("##rename", buf, sizeof buf)) {
    name = buf;
    auto cps = base::utf8_decode(name);
    if (cps.size() > 80) cps.resize(80), name = base::utf8_encode(cps);
  }
  ui::note_item("rename-field");
  ui::space(8);
  // Uses the same trimming as rename_post, so a name of nothing but spaces cannot be saved from
  // this dialog.
  bool can_save = !base::trim_unicode(name).empty();
  if (action_button(lit("Speichern"), can_save).clicked) {
    actions.push_back(rename_post(pending, name));
    close = true;
  }
  ImGui::SameLine();
  if (widgets::small_button(lit("Abbrechen")).clicked) close = true;
}


ui::FrameStyle form_frame_style() {
  auto p = main::theme_palette();
  ui::FrameStyle fs;
  fs.fill = p.faint;
  fs.stroke = p.border;
  fs.radius = 8;
  fs.margin = ui::Margin::all(10);
  return fs;
}

// The cell padding stays pushed while the table is open and is removed by end_grid. When the table
// is not drawn it is popped here, so the caller must not call end_grid after false.
bool begin_grid(const char* id, int columns, std::initializer_list<const char*> headers) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(7, 3));
  if (!ImGui::BeginTable(id, columns, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return false;
  }
  // The titles are ordinary cells of the first row. `columns` has to be one more than the number
  // of titles, as the step after the loop fills the last cell; then the caller's first
  // TableNextColumn starts a new row.
  for (const char* h : headers) {
    ImGui::TableNextColumn();
    column_header(lit(h));
  }
  ImGui::TableNextColumn();
  return true;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

void note(std::string_view text) { ui::wrapped_label(text, 11.5f, main::theme_palette().text_muted); }

void column_header(std::string_view text) { ui::label(text, 10.5f, main::theme_palette().text_muted); }

}  // namespace app_org

namespace app_org::texts {

std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

// The text comes by value, so the caller's string is untouched: "{n} Einträge" with "{n}" and "3"
// gives "3 Einträge". The search goes on behind the inserted value, which lets a group name
// contain the placeholder itself.
std::string filled(std::string text, std::string_view what, std::string_view value) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + value.size()))
    text.replace(at, what.size(), value);
  return text;
}

}  // namespace app_org::texts
