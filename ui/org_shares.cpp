/*
 * Sorts the organisation's shares into groups and draws them as tables with buttons to revoke or
 * hand them over. shares_tab calls shares_view on page.data.shares in each frame and passes the
 * resulting pointer lists to the two table functions. Clicks send nothing themselves: they append
 * a Confirm, a Post or a TransferShares to the actions list. transfer_posts turns an address and a
 * list of creators into the Posts of a transfer.
 */
#include "ui/org_shares.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/json_access.hpp"
#include "app/time_text.hpp"
#include "app/viewer_identity.hpp"
#include "base/utf8.hpp"
#include "ui/org_device_rows.hpp"
#include "ui/org_dialogs.hpp"
#include "gui/toolkit.hpp"

namespace app_org {

using texts::filled;
using texts::lit;

namespace {

constexpr main::Rgba kOrange{245, 176, 65, 255};

void shares_table(Actions& actions, const std::vector<const Json*>& rows) {
  auto p = main::theme_palette();
  // Six columns but five headings: the last column holds the button. When begin_grid returns
  // false, the function leaves without calling end_grid.
  if (!begin_grid("##shares", 6, {"Was", "An", "Rechte", "Gültig bis", "Zustand"})) return;
  int row = 0;
  for (const Json* s : rows) {
    // The buttons of all rows have the same label, so the row number keeps their ImGui IDs apart.
    ImGui::PushID(row++);
    ImGui::TableNextColumn();
    ui::label(share_what(*s), 12.5f, p.text);
    ImGui::TableNextColumn();
    ui::label(share_to(*s), 12.5f, p.text);
    ImGui::TableNextColumn();
    rights_pills(main::json_string_list(*s, "rights"));
    ImGui::TableNextColumn();
    // An end time of 0 stands for a share without an end.
    uint64_t until = main::json_u64(*s, "expires_at");
    ui::label(until ? main::format_local_time(until) : lit("unbegrenzt"), 12, p.text);
    ImGui::TableNextColumn();
    if (flag_is_true(*s, "orphaned")) pill(lit("ohne Admin"), kOrange);
    else pill(lit("aktiv"), p.green);
    ImGui::TableNextColumn();
    // The click queues a question first, because revoking also ends what was passed on from this
    // share.
    if (danger_button(lit("Zurücknehmen")).clicked) {
      Confirm c;
      c.text = lit("Freigabe zurücknehmen? Was davon weitergegeben wurde, endet auch.");
      c.path = "org/share/revoke";
      c.third = lit("Zurückgenommen ({n}).");
      c.body = {{"id", main::json_u64(*s, "id")}};
      actions.push_back(std::move(c));
    }
    ImGui::PopID();
  }
  end_grid();
}

// Rows follow the same pattern as in shares_table, but the button queues its Post directly,
// without a Confirm. Both use the path org/share/revoke with the share's id.
void installer_table(Actions& actions, const std::vector<const Json*>& rows) {
  auto p = main::theme_palette();
  if (!begin_grid("##installers", 4, {"PC", "Eingerichtet von", "Seit"})) return;
  int row = 0;
  for (const Json* s : rows) {
    ImGui::PushID(row++);
    ImGui::TableNextColumn();
    id_label(main::json_text(*s, "vnid"));
    ImGui::TableNextColumn();
    std::string who = account::clean_identity_text(main::json_text(*s, "target_email"), 120);
    // If nothing is left of the address after cleaning, the user number identifies the person.
    ui::label(who.empty() ? "#" + std::to_string(main::json_u64(*s, "target_id")) : who, 12.5f, p.text);
    ImGui::TableNextColumn();
    ui::label(main::format_local_time(main::json_u64(*s, "created_at")), 12.5f, p.text);
    ImGui::TableNextColumn();
    if (danger_button(lit("Zurücknehmen")).clicked)
      actions.push_back(Post{{{"id", main::json_u64(*s, "id")}}, "org/share/revoke", lit("Zurückgenommen.")});
    ImGui::PopID();
  }
  end_grid();
}

}  // namespace

// An installer share lands in installers alone, even if it is flagged as orphaned. An orphaned
// share is listed twice, in ordinary and in orphaned. The lists point into the given vector, so
// they must not be used after it changes or goes away.
SharesView shares_view(const std::vector<Json>& shares) {
  SharesView v;
  for (const Json& s : shares) {
    if (flag_is_true(s, "installer")) {
      v.installers.push_back(&s);
      continue;
    }
    v.ordinary.push_back(&s);
    if (flag_is_true(s, "orphaned")) {
      v.orphaned.push_back(&s);
      v.creators.push_back(main::json_u64(s, "created_by"));
    }
  }
  // std::unique removes neighbouring duplicates, hence the sort: creators 7, 3, 7 become 3, 7.
  // Without this a creator with two orphaned shares would get two transfer Posts.
  std::sort(v.creators.begin(), v.creators.end());
  v.creators.erase(std::unique(v.creators.begin(), v.creators.end()), v.creators.end());
  return v;
}

std::string share_what(const Json& share) {
  // A group_id other than 0 marks a group share; with 0 the share is for the single PC in vnid.
  std::string text = main::json_u64(share, "group_id") != 0
                         ? filled(lit("Gruppe {name}"), "{name}",
                                account::clean_identity_text(main::json_text(share, "group_name"), 80))
                         : filled(lit("PC {id}"), "{id}", setup::group_id_digits(main::json_text(share, "vnid")));
  if (main::json_u64(share, "parent_id") != 0) text += " " + lit("(weitergegeben)");
  return text;
}

std::string share_to(const Json& share) {
  const std::string target = std::to_string(main::json_u64(share, "target_id"));
  // The organisation check comes first, so an e-mail in such a share is not shown.
  if (main::json_text(share, "target_kind") == "org") return filled(lit("Organisation Nr. {n}"), "{n}", target);
  std::string email = account::clean_identity_text(main::json_text(share, "target_email"), 120);
  return email.empty() ? "#" + target : email;
}

std::variant<std::vector<Post>, std::string> transfer_posts(std::string_view email, const std::vector<uint64_t>& ids) {
  std::string to(base::trim_unicode(email));
  // The one test on the address is for an "@" after trimming. An empty id list is no refusal and
  // gives an empty vector.
  if (to.find('@') == std::string::npos) return lit("Bitte eine E-Mail-Adresse eingeben.");
  std::vector<Post> out;
  for (uint64_t id : ids)
    out.push_back(Post{{{"from_user_id", id}, {"to_email", to}}, "org/shares/transfer", lit("{n} Freigaben übergeben.")});
  return out;
}

void shares_tab(PageState& page, Actions& actions) {
  SharesView v = shares_view(page.data.shares);
  section_title(lit("Freigaben deiner Organisation"));
  if (!v.orphaned.empty()) {
    {
      ui::FrameStyle fs;
      fs.stroke = ui::scale(kOrange, 0.6f);
      fs.radius = 10;
      fs.margin = ui::Margin::all(10);
      // The 20 subtracted are the margins of 10 on the left and right, so the frame fills the
      // available width.
      fs.min_width = ImGui::GetContentRegionAvail().x - 20;
      ui::FrameScope frame(fs);
      ui::label(filled(lit("{n} Freigaben ohne gültigen Admin"), "{n}", std::to_string(v.orphaned.size())), 13, kOrange,
                ui::Family::Head);
      note(lit("Wer diese Freigaben erstellt hat, ist kein Admin mehr. Sie wirken nicht mehr, bis sie einem anderen "
               "Admin übergeben werden."));
      ImGui::SetNextItemWidth(260);
      ImGui::InputTextWithHint("##transfer", lit("E-Mail eines anderen Admins").c_str(), &page.transfer_email);
      ui::note_item("transfer-email");
      ImGui::SameLine();
      // The action carries the creators' user numbers; the typed address stays in
      // page.transfer_email.
      if (action_button(lit("Übergeben"), true).clicked) actions.push_back(TransferShares{v.creators});
    }
    ui::space(6);
  }
  // Orphaned shares appear here again with their own pill, so they can also be revoked one by one.
  if (!v.ordinary.empty()) {
    shares_table(actions, v.ordinary);
  } else {
    empty_note(lit("Noch keine Freigaben. Gruppen teilt man unter „Gruppen“."));
  }
  section_title(lit("Rechte der Einrichter"));
  note(lit("Wer einen PC mit einem Setup-Code eingerichtet hat, hat auf diesen PC alle Rechte - unabhängig von Admins. "
           "Hier kann man das zurücknehmen."));
  ui::space(4);
  if (!v.installers.empty()) {
    installer_table(actions, v.installers);
  } else {
    empty_note(lit("Keine."));
  }
}

}  // namespace app_org
