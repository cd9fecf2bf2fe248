/*
 * Draws the organisation's groups as cards and turns clicks into queued actions or a refusal text.
 * groups_tab splits the page's groups into own and received ones and hands each to group_section,
 * which stacks header, entry table and the forms the user's role and rights permit. Requests are
 * not sent here: rename, delete, add and remove end up as entries in the actions list, while
 * starting TeamViewer happens at once. Half-filled add forms live in the page state under a key
 * built from the group id, so they survive from frame to frame. add_candidates and add_item are
 * the two ends of one text format, "kind:id:name", and have to change together.
 */
#include "ui/org_groups.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <set>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/json_access.hpp"
#include "app/time_text.hpp"
#include "app/viewer_identity.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "ui/org_dialogs.hpp"
#include "ui/org_share_form.hpp"
#include "ui/org_device_rows.hpp"
#include "ui/teamviewer_import.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_org {

using texts::filled;
using texts::lit;

namespace {

constexpr main::Rgba kTeamViewerBlue{96, 165, 250, 255};
constexpr main::Rgba kAmber{245, 176, 65, 255};

// key_of('g', 7) gives "g7" and key_of('p', 7) gives "p7", so the forms of a group and of a share
// with the same number stay apart in one map.
std::string key_of(char letter, uint64_t n) { return std::string(1, letter) + std::to_string(n); }

// Names in a group come from other organisations too: cleaned before they are drawn.
std::string clean_name(const Json& j) { return account::clean_identity_text(main::json_text(j, "name"), 80); }

// The width is estimated from both labels plus 60 for the rest of the buttons. The cursor is only
// moved to the right; in a narrow window the buttons simply follow the text.
void admin_buttons(Actions& actions, uint64_t id, const std::string& name) {
  // Right to left: "Löschen" outermost.
  float w = ui::text_size(lit("Löschen"), 12.5f).x + ui::text_size(lit("Umbenennen"), 12.5f).x + 60;
  float right = ImGui::GetWindowContentRegionMax().x;
  ImGui::SameLine();
  if (ImGui::GetCursorPosX() < right - w) ImGui::SetCursorPosX(right - w);
  if (widgets::small_button(lit("Umbenennen")).clicked) {
    Rename r;
    r.text = lit("Neuer Name der Gruppe");
    r.path = "org/group/rename";
    r.third = name;
    // The body carries just the id here; rename_post adds "name" once the dialog is saved.
    r.body = {{"id", id}};
    actions.push_back(std::move(r));
  }
  ImGui::SameLine();
  if (danger_button(lit("Löschen")).clicked) {
    Confirm c;
    // The name is part of the question only. The request identifies the group by id, so cleaning
    // or shortening the name cannot hit another group.
    c.text = filled(lit("Gruppe {name} löschen? Alle Freigaben dieser Gruppe enden."), "{name}", name);
    c.path = "org/group/delete";
    c.third = lit("Gelöscht.");
    c.body = {{"id", id}};
    actions.push_back(std::move(c));
  }
}

// A received group shows its granted rights and end date, an own group shows the buttons to
// admins, and a member looking at an own group gets neither.
void header(Actions& actions, const Json& group, bool own, bool admin) {
  auto p = main::theme_palette();
  const std::string name = clean_name(group);
  ui::label(name, 14, p.text, ui::Family::Head);
  ui::note_item("group:" + name);
  ImGui::SameLine();
  ui::label(filled(lit("{n} Einträge"), "{n}", std::to_string(main::json_array(group, "items").size())), 11.5f,
            p.text_muted);
  if (!own) {
    ImGui::SameLine();
    ui::label(lit("Erhaltene Rechte:"), 11.5f, p.text_muted);
    ImGui::SameLine();
    rights_pills(main::json_string_list(group, "shared_rights"));
    // A value of 0 means there is no end date to show, so the pill is left out.
    if (uint64_t until = main::json_u64(group, "expires_at")) {
      ImGui::SameLine();
      pill(filled(lit("bis {d}"), "{d}", main::format_local_time(until)), kAmber);
    }
  } else if (admin) {
    admin_buttons(actions, main::json_u64(group, "id"), name);
  }
}

void connect_teamviewer(PageState& page, const std::string& ref) {
  // Only an ID the TeamViewer rule accepts, and only its digits, go to the launcher.
  auto digits = teamviewer::parse_id(ref);
  if (!digits) {
    page.refusal = lit("Ungültige TeamViewer-ID");
    return;
  }
  // A launcher set in the page state takes precedence over the real one. A failed start puts its
  // error text into page.refusal, the same place as a rejected ID.
  auto st = page.launch_teamviewer ? page.launch_teamviewer(*digits, false) : teamviewer::launch(*digits, false);
  if (!st) page.refusal = st.error().text();
}

void items_table(PageState& page, Actions& actions, const Json& group, bool own, bool admin) {
  auto p = main::theme_palette();
  const uint64_t gid = main::json_u64(group, "id");
  const auto items = main::json_array(group, "items");
  if (items.empty()) {
    empty_note(lit("Leer."));
    return;
  }
  // The suffix separates an own from a received table with the same group number, such as
  // "##items7o" and "##items7r".
  std::string grid = "##items" + std::to_string(gid) + (own ? "o" : "r");
  // Five columns but four titles: begin_grid fills the last header cell itself, above the buttons.
  if (begin_grid(grid.c_str(), 5, {"Name", "ID", "Art", "Deine Rechte"})) {
    int row = 0;
    for (const Json& item : items) {
      // Buttons repeat the same labels in each row, so the row number is what keeps their ImGui
      // ids distinct.
      ImGui::PushID(row++);
      const std::string kind = main::json_text(item, "kind"), ref = main::json_text(item, "ref");
      const std::string name = clean_name(item);
      const auto online = main::json_online(item);
      const bool own_org = flag_is_true(item, "own_org");
      ImGui::TableNextColumn();
      ui::label(name, 12.5f, p.text);
      ImGui::TableNextColumn();
      id_label(ref);
      ImGui::TableNextColumn();
      if (kind == "tv") pill("TeamViewer", kTeamViewerBlue);
      else if (own_org) pill(lit("eigener PC"), p.accent);
      else pill(lit("fremder PC - nur Eintrag"), kAmber);
      // Here online is tested for being known, not for being true: a PC known to be offline gets
      // its badge too.
      if (kind == "vn" && online) {
        ImGui::SameLine();
        online_badge(online);
      }
      ImGui::TableNextColumn();
      if (kind == "tv") ui::label(lit("über TeamViewer"), 11.5f, p.text_muted);
      else rights_pills(main::json_string_list(item, "rights"));
      ImGui::TableNextColumn();
      // Remembers whether the cell already holds a button, because SameLine before the remove
      // button is right only then. An "rdp" entry has no other button, so its remove button starts
      // the cell.
      bool any = false;
      if (kind == "vn") {
        device_row_actions(actions, ref, name, online, own_org, admin);
        any = true;
      } else if (kind != "rdp") {
        if (action_button(lit("Verbinden"), true).clicked) connect_teamviewer(page, ref);
        ImGui::SameLine();
        if (widgets::small_button(lit("ID kopieren")).clicked) actions.push_back(Copy{setup::group_id_digits(ref)});
        any = true;
      }
      if (own && admin) {
        if (any) ImGui::SameLine();
        // The entry is named by kind and unchanged ref, not by its cleaned name. The row stays
        // until the page's data changes, as nothing is taken out of the list here.
        if (widgets::small_button(lit("Aus der Gruppe entfernen")).clicked)
          actions.push_back(Post{{{"id", gid}, {"remove", Json::array({{{"kind", kind}, {"ref", ref}}})}},
                                 "org/group/items", lit("Entfernt.")});
      }
      ImGui::PopID();
    }
    end_grid();
  }
}

// Works on a copy of the stored form and writes it back at the end of the frame, which keeps typed
// text and the selection while the user is still editing.
void add_form(PageState& page, Actions& actions, const Json& group) {
  const uint64_t gid = main::json_u64(group, "id");
  size_t own_count = 0;
  auto tv = teamviewer::visible_entries(teamviewer::TeamViewerList{tv_list(page).panel.entries});
  auto candidates = add_candidates(page.data.devices, tv, group, own_count);
  const std::string key = key_of('a', gid);
  GroupAddForm form = page.add_forms.count(key) ? page.add_forms[key] : GroupAddForm{};
  ui::space(8);
  bool clicked = false;
  {
    ui::FrameScope frame(form_frame_style());
    add_entry_box(candidates, own_count, form.selected, form.id_text, form.teamviewer, gid, clicked);
  }
  if (clicked) {
    auto item = add_item(form);
    // A Json result is queued and the form emptied at once, without waiting for an answer. A text
    // result is the refusal; the form then keeps its content so the input can be corrected.
    if (auto* j = std::get_if<Json>(&item)) {
      actions.push_back(Post{{{"id", gid}, {"add", Json::array({*j})}}, "org/group/items", lit("Hinzugefügt.")});
      form = GroupAddForm{};
    } else {
      page.refusal = std::get<std::string>(item);
    }
  }
  page.add_forms[key] = form;
}

}  // namespace

std::vector<Choice> add_candidates(const std::vector<Json>& devices, const std::vector<teamviewer::Entry>& visible_tv,
                                   const Json& group, size_t& own_count) {
  // Kind and ref together form the key, so a PC and a TeamViewer entry with equal digits do not
  // hide each other.
  std::set<std::string> present;
  for (const Json& item : main::json_array(group, "items"))
    present.insert(main::json_text(item, "kind") + ":" + main::json_text(item, "ref"));
  std::vector<Choice> out;
  for (const Json& d : devices) {
    if (!flag_is_true(d, "own_org")) continue;
    std::string id = main::json_text(d, "vnid");
    if (present.count("vn:" + id)) continue;
    std::string name = clean_name(d);
    // The first part is the key add_item later takes apart, the second the label. A PC without a
    // name shows its digits in place of the name, while its key ends with the second colon and
    // yields an empty name.
    out.emplace_back("vn:" + id + ":" + name,
                     (name.empty() ? setup::group_id_digits(id) : name) + "  " + setup::group_id_digits(id));
  }
  // Has to be taken before the TeamViewer entries are appended: it marks where the PCs end in the
  // combined list.
  own_count = out.size();
  for (const auto& e : visible_tv) {
    if (present.count("tv:" + e.id)) continue;
    out.emplace_back("tv:" + e.id + ":" + e.name, "TeamViewer · " + (e.name.empty() ? setup::group_id_digits(e.id) : e.name) +
                                                      "  " + setup::group_id_digits(e.id));
  }
  return out;
}

std::variant<Json, std::string> add_item(const GroupAddForm& form) {
  if (!form.selected.empty()) {
    const std::string& s = form.selected;
    // Only the first two colons separate, so a name may contain more. In "vn:123456789:PC: Büro" a
    // is 2 and b is 12, which gives the id 9 characters from position 3 and leaves "PC: Büro" as
    // the name.
    size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
    std::string kind = s.substr(0, a);
    std::string id = a == std::string::npos ? "" : s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string name = b == std::string::npos ? "" : s.substr(b + 1);
    return Json{{"kind", kind}, {"ref", id}, {"name", name}};
  }
  // Spaces and other separators are dropped, so "123 456 789" becomes "123456789". "12 34 5"
  // leaves five digits and is refused.
  std::string digits;
  for (char c : form.id_text)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 6) return lit("Bitte einen Eintrag wählen oder eine ID eingeben.");
  return Json{{"kind", form.teamviewer ? "tv" : "vn"}, {"ref", digits}, {"name", ""}};
}

void group_section(PageState& page, Actions& actions, const Json& group, bool own, bool admin) {
  const uint64_t gid = main::json_u64(group, "id");
  // The two ids keep widgets of an own and a received group apart even when the group numbers are
  // equal. Both must be popped at the end.
  ImGui::PushID(own ? "own" : "received");
  ImGui::PushID(int(gid));
  ui::space(6);
  {
    ui::FrameScope frame(ui::card_frame(10));
    header(actions, group, own, admin);
    ui::space(4);
    items_table(page, actions, group, own, admin);
    const std::string name = clean_name(group);
    if (!own) {
      const uint64_t share_id = main::json_u64(group, "share_id");
      auto rights = main::json_string_list(group, "shared_rights");
      bool can_share = std::find(rights.begin(), rights.end(), "share") != rights.end();
      // Passing on is offered with the received rights as the limit, and the new share refers to
      // the received one through parent_id. An admin without the "share" right gets a form under a
      // different key, provided there is a share id.
      if (can_share) share_form(page, actions, key_of('p', share_id), {{"parent_id", share_id}}, rights, name, 0);
      else if (admin && share_id != 0)
        share_form(page, actions, key_of('m', share_id), {{"parent_id", share_id}}, rights, name, 1);
    } else if (admin) {
      // An own group is shared by group_id rather than parent_id, and nullopt sets no limit on the
      // rights that can be chosen.
      add_form(page, actions, group);
      share_form(page, actions, key_of('g', gid), {{"group_id", gid}}, std::nullopt, name, 0);
    }
  }
  ImGui::PopID();
  ImGui::PopID();
}

void groups_tab(PageState& page, Actions& actions) {
  groups_header(page, actions);
  const bool admin = is_admin(page.data.me);
  // Both lists hold pointers into page.data.groups, so that vector must not change until the two
  // loops are done.
  auto [own, received] = split_by(page.data.groups, "own");
  if (own.empty()) empty_note(lit("Noch keine Gruppen."));
  for (const Json* g : own) group_section(page, actions, *g, true, admin);
  section_title(lit("Mit dir geteilte Gruppen"));
  if (received.empty()) empty_note(lit("Keine."));
  for (const Json* g : received) group_section(page, actions, *g, false, admin);
}

}  // namespace app_org
