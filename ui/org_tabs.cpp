/*
 * Draws the audit log and the set-up tab, and holds the small text rules both use. audit_tab reads
 * page.data.entries and changes nothing. setup_tab edits page.setup in place, shows a created
 * code, and lists the pending and claimed items of page.data.inbox. Its buttons append
 * CreateSetupCode or a revoke Post to the actions list, and setup_request builds the request body
 * from the same form fields.
 */
#include "ui/org_tabs.hpp"

#include <imgui.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "app/json_access.hpp"
#include "app/time_text.hpp"
#include "app/viewer_identity.hpp"
#include "base/utf8.hpp"
#include "account/setup_job.hpp"
#include "ui/org_device_rows.hpp"
#include "ui/org_dialogs.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_org {

using texts::filled;
using texts::lit;

namespace {

// ImGui edits a zero-filled buffer, and value is written back when ImGui reports a change. At most
// 511 bytes are copied in, which leaves room for the terminating zero.
void text_field(const char* id, std::string& value, const std::string& hint, float width, size_t max_chars) {
  char buf[512] = {};
  value.copy(buf, std::min(value.size(), sizeof buf - 1));
  ImGui::SetNextItemWidth(width);
  if (ImGui::InputTextWithHint(id, hint.c_str(), buf, sizeof buf)) {
    value = buf;
    auto cps = base::utf8_decode(value);
    // The limit counts code points, not bytes: 40 times "ü" is 80 bytes and still passes a limit
    // of 40. Cutting the decoded text cannot split a character.
    if (cps.size() > max_chars) cps.resize(max_chars), value = base::utf8_encode(cps);
  }
}

}  // namespace

std::string audit_action_label(std::string_view a) {
  // The table is built once and holds the German source texts; lit is applied at each call.
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"device.enroll", "PC eingerichtet"},   {"device.leave", "PC hat die Organisation verlassen"},
      {"device.rename", "PC umbenannt"},      {"device.remove", "PC entfernt"},
      {"group.create", "Gruppe angelegt"},    {"group.rename", "Gruppe umbenannt"},
      {"group.delete", "Gruppe gelöscht"},    {"group.items", "Gruppe geändert"},
      {"share.create", "Geteilt"},            {"share.revoke", "Freigabe zurückgenommen"},
      {"share.transfer", "Freigaben übergeben"}};
  for (const auto& [key, de] : labels)
    if (key == a) return lit(de);
  return std::string(a);
}

std::string audit_who(const Json& e) {
  std::string email = account::clean_identity_text(main::json_text(e, "email"), 120);
  if (!email.empty()) return email;
  // A user number of 0 means that no user is known, and the entry is credited to the PC.
  if (uint64_t id = main::json_u64(e, "user_id"); id != 0) return "#" + std::to_string(id);
  return lit("der PC selbst");
}

std::string audit_detail(const Json& e) { return account::clean_identity_text(main::json_text(e, "detail"), 90); }

std::string uses_text(uint64_t uses, uint64_t max_uses) {
  // Uses 3 with a maximum of 0 reads "3 / ∞", uses 1 with a maximum of 5 reads "1 / 5".
  return std::to_string(uses) + " / " + (max_uses == 0 ? std::string("∞") : std::to_string(max_uses));
}

// The clamp runs on the signed value, before the cast: -1 becomes 0 instead of 4294967295, and 30
// becomes 25.
uint32_t clamp_count(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 25)); }

std::variant<Json, std::string> setup_request(const SetupForm& f) {
  return org::setup_create_body(f.password, f.name_hint, f.count, f.unattended, f.no_confirm);
}

void audit_tab(const PageState& page) {
  auto p = main::theme_palette();
  section_title(lit("Protokoll (letzte 200 Einträge)"));
  if (page.data.entries.empty()) {
    empty_note(lit("Noch nichts protokolliert."));
    return;
  }
  // EndTable may be called only if BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable("audit", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) return;
  // Headings are ordinary cells. TableNextColumn wraps after the fifth, so each entry below must
  // fill exactly five cells or the following rows shift.
  for (const char* h : {"Zeit", "Wer", "Was", "Ziel", "Details"}) {
    ImGui::TableNextColumn();
    column_header(lit(h));
  }
  for (const Json& e : page.data.entries) {
    ImGui::TableNextColumn();
    // This time is passed on unscaled, unlike the inbox times in setup_tab, which are multiplied
    // by 1000.
    ui::label(main::format_local_time(main::json_u64(e, "at")), 12, p.text);
    ImGui::TableNextColumn();
    ui::label(audit_who(e), 12, p.text);
    ImGui::TableNextColumn();
    ui::label(audit_action_label(main::json_text(e, "action")), 12, p.text);
    ImGui::TableNextColumn();
    ui::label(main::json_text(e, "target"), 11.5f, p.text, ui::Family::Monospace);
    ImGui::TableNextColumn();
    ui::label(audit_detail(e), 11, p.text_muted);
  }
  ImGui::EndTable();
}

void setup_tab(PageState& page, Actions& actions) {
  auto p = main::theme_palette();
  // A reference, so what is typed here survives the frame and is there when the action is carried
  // out.
  SetupForm& f = page.setup;
  section_title(lit("Neuen PC einrichten"));
  note(lit("Der Code verbindet einen neuen PC mit deiner Organisation. Wer ihn einlöst, braucht nur den Code - der PC "
           "weist sich selbst nach."));
  ui::space(4);
  text_field("##setuppw", f.password, lit("Passwort für die neuen PCs (mind. 4 Zeichen)"), 280, 512);
  ImGui::SameLine();
  text_field("##setupname", f.name_hint, lit("Name-Vorschlag (optional)"), 200, 40);
  ui::label(lit("Wie viele PCs"), 12, p.text);
  ImGui::SameLine();
  int count = int(f.count);
  ImGui::SetNextItemWidth(80);
  // A number typed in after Ctrl+click can lie outside the drag range of 0 to 25, so the value is
  // clamped again.
  if (ImGui::DragInt("##setupcount", &count, 0.2f, 0, 25)) f.count = clamp_count(count);
  ImGui::SameLine();
  ui::label(lit("(0 = beliebig viele)"), 11.5f, p.text_muted);
  widgets::check_box(f.unattended, lit("Automatisch verbinden, wenn niemand antwortet (unbeaufsichtigte PCs: Kassen, "
                                       "Anzeigen, Server)"));
  widgets::check_box(f.no_confirm, lit("Ohne Bestätigung verbinden (Inhaber und Modul-Admins der Organisation)"));
  ui::space(4);
  // The action carries no data; the input stays in page.setup, from which setup_request takes it.
  if (action_button(lit("Setup-Code erstellen"), true).clicked) actions.push_back(CreateSetupCode{});
  if (f.created) {
    ui::space(8);
    ui::FrameScope frame(form_frame_style());
    // The silent install command exists only for a code that passes the code rule.
    auto command = setup_service::install_command(f.created->code, f.created->unattended);
    // An empty string tells the box that there is no install command for this code.
    setup_code_box(f.created->code, f.created->web, command.value_or(""), actions);
  }
  section_title(lit("Offene Codes"));
  const auto pending = main::json_array(page.data.inbox, "pending");
  if (pending.empty()) {
    empty_note(lit("Keine."));
  } else if (ImGui::BeginTable("opencodes", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
    // The empty fifth heading belongs to the column with the revoke button.
    for (const char* h : {"Code", "Name-Vorschlag", "Benutzt", "Erstellt", ""}) {
      ImGui::TableNextColumn();
      column_header(lit(h));
    }
    int row = 0;
    for (const Json& c : pending) {
      // Gives each row's revoke button its own ImGui ID.
      ImGui::PushID(row++);
      std::string code = main::json_text(c, "code");
      ImGui::TableNextColumn();
      ui::label(code, 12, p.text, ui::Family::Monospace);
      ImGui::TableNextColumn();
      ui::label(account::clean_identity_text(main::json_text(c, "name_hint"), 40), 12, p.text);
      ImGui::TableNextColumn();
      ui::label(uses_text(main::json_u64(c, "uses"), main::json_u64(c, "max_uses")), 12, p.text);
      ImGui::TableNextColumn();
      // Inbox times are in seconds and the formatter takes milliseconds: 1700000000 becomes
      // 1700000000000.
      ui::label(main::format_local_time(main::json_u64(c, "at") * 1000), 12, p.text);
      ImGui::TableNextColumn();
      if (danger_button(lit("Ungültig machen")).clicked)
        actions.push_back(Post{{{"code", code}}, "setup/revoke", lit("Code ungültig gemacht.")});
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  const auto claimed = main::json_array(page.data.inbox, "claimed");
  // With nothing claimed the section is left out completely, heading included, while an empty list
  // of open codes gets a note.
  if (claimed.empty()) return;
  section_title(lit("Gerade eingerichtet"));
  if (!ImGui::BeginTable("claimed", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) return;
  for (const Json& c : claimed) {
    ImGui::TableNextColumn();
    // Claimed PCs name themselves: cleaned like every text from outside.
    ui::label(account::clean_identity_text(main::json_text(c, "name"), 80), 12, p.text);
    ImGui::TableNextColumn();
    id_label(main::json_text(c, "id"));
    ImGui::TableNextColumn();
    ui::label(main::format_local_time(main::json_u64(c, "at") * 1000), 12, p.text);
  }
  ImGui::EndTable();
}

}  // namespace app_org
