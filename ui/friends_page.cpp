#include "ui/friends_page.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <mutex>

#include "app/config_dir.hpp"
#include "app/device_name.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "app/time_text.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "meet/api/meetings_api.hpp"
#include "platform/browser_launch.hpp"
#include "security/identity.hpp"
#include "ui/app.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"

namespace app_friends {

namespace {

ui::FrameStyle card(ui::Rgba stroke, ui::Rgba fill, ui::Margin margin) {
  ui::FrameStyle fs;
  fs.fill = fill;
  fs.stroke = stroke;
  fs.radius = 10;
  fs.margin = margin;
  fs.min_width = ImGui::GetContentRegionAvail().x;
  return fs;
}

void invitation_row(const friends::Einladung& inv, const main::ThemePalette& p, PageActions& actions) {
  std::string who = inv.name.empty() ? partners::format_id(inv.vnid) : inv.name;
  ui::label(i18n::tr_fmt("{} lädt dich in ein Meeting ein", who), 13, p.text);
  if (!inv.titel.empty()) ui::label(inv.titel, 12, p.text_muted);
  ImGui::PushID(inv.id.c_str());
  if (widgets::small_button(i18n::tr_literal("Beitreten")).clicked)
    actions.invitation = app_meet::InvitationAction{inv.id, inv.link, true};
  ui::note_item("invitation:join:" + inv.id);
  ImGui::SameLine();
  if (widgets::small_button("Verwerfen").clicked) actions.invitation = app_meet::InvitationAction{inv.id, inv.link, false};
  ui::note_item("invitation:dismiss:" + inv.id);
  ImGui::PopID();
}

void friend_row(const friends::Friend& f, const main::ThemePalette& p, PageActions& actions) {
  ImGui::PushID(&f);
  ImVec2 a = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(a.x + 4, a.y + 9), 4, ui::u32(f.online ? p.accent : p.text_muted));
  ImGui::Dummy(ImVec2(8, 18));
  ImGui::SameLine(0, 14);
  ImGui::BeginGroup();
  ui::label(friends::label(f), 13, p.text);
  std::string info;
  if (f.vnid.empty()) {
    info = i18n::tr_literal("kein Vantora-PC");
  } else {
    info = partners::format_id(f.vnid);
    if (f.geraete.size() > 1) info += " +" + std::to_string(f.geraete.size() - 1) + " PC";
    info += " · ";
    info += f.online ? std::string("online") : main::relative_time_text(f.gesehen);
  }
  ui::label(info, 11.5f, p.text_muted);
  ImGui::EndGroup();
  ImGui::SameLine();
  const bool can_connect = f.online && !f.vnid.empty();
  ImGui::BeginDisabled(!can_connect);
  if (widgets::small_button("Fernwartung").clicked && can_connect) actions.connect_to = f.vnid;
  ImGui::EndDisabled();
  ui::note_item("friend:connect:" + f.vnid);
  ImGui::PopID();
}

}  // namespace

friends::StartArgs start_args(app_core::App& app) {
  friends::StartArgs a;
  a.config_dir = app_settings::config_dir();
  a.relay = app.shared ? app.shared->relay_url : std::string();
  a.session_token = app.session_token;
  a.identity = [] { return crypto::machine_identity(); };
  a.device_name = [] { return browser_login::device_name(); };
  return a;
}

app_meet::LinkServices link_services() {
  app_meet::LinkServices s;
  s.meeting_web_base = [] { return meet::relay_base(); };
  s.relay_base = [] { return meet::relay_base(); };
  s.open_app_window = [](const std::string& url) {
    return platform::open_app_window(url) == platform::BrowserStart::None ? app_meet::LaunchOutcome::Failed
                                                                          : app_meet::LaunchOutcome::Started;
  };
  return s;
}

void fill_friend_services(app_core::App& app) {
  auto& s = app.services();
  auto store = [&app] { return friends::get_or_start(app.friends_store, start_args(app)); };
  if (!s.friends_present) s.friends_present = [store] { return store() != nullptr; };
  if (!s.sorted_friends)
    s.sorted_friends = [store] {
      std::vector<app_core::FriendView> out;
      for (const auto& f : store()->sorted_friends()) out.push_back({f.vnid, friends::label(f), f.online});
      return out;
    };
  if (!s.incoming_requests) s.incoming_requests = [store] { return store()->incoming_requests().size(); };
  if (!s.invitations) s.invitations = [store] { return store()->invitations().size(); };
}

void run_actions(app_core::App& app, friends::Friends& store, const PageActions& actions,
                 const app_meet::LinkServices& links) {
  if (actions.connect_to) {
    app.page = app_core::kPageHome;
    const std::string shown[] = {partners::format_id(*actions.connect_to)};
    app.set_status(i18n::fill(i18n::tr("link.control"), shown));
    app.connect_to_id(*actions.connect_to);
  }
  if (actions.invitation) app_meet::open_meeting_link(store, *actions.invitation, app.friends_notice, links);
}

void friends_page(app_core::App& app, const app_meet::LinkServices& links) {
  auto store = friends::get_or_start(app.friends_store, start_args(app));
  friends::drain_events(*store->events, app.friends_notice);
  PageActions actions;
  auto p = main::theme_palette();

  widgets::section_heading(i18n::tr("nav.friends"));
  ui::note_item("friends:heading");
  ui::space(2);
  ui::wrapped_label(i18n::tr_literal("Eine Freundschaft gilt erst, wenn BEIDE zugestimmt haben. Danach genügt ein Klick."),
                    11, p.text_muted);
  ui::space(10);

  for (const auto& inv : store->invitations()) {
    {
      ui::FrameScope frame(card(p.accent, p.panel, {12, 12, 8, 8}));
      invitation_row(inv, p, actions);
    }
    ui::space(5);
  }

  {
    ui::FrameScope frame(card(p.border, p.panel, ui::Margin::all(12)));
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    ImGui::InputTextWithHint("##friend_input", "123 456 789 / @name", &app.friend_input);
    ui::note_item("friends:input");
    if (!app.friends_notice.empty()) {
      ui::label(app.friends_notice, 11, p.text_muted);
      ui::note_item("friends:notice:" + app.friends_notice);
    }
  }
  ui::space(10);

  auto incoming = store->incoming_requests();
  auto outgoing = store->outgoing_requests();
  if (!incoming.empty() || !outgoing.empty()) {
    widgets::small_label(i18n::tr_literal("Anfragen"));
    ui::note_item("friends:requests");
    for (const auto& r : incoming) {
      {
        ui::FrameScope frame(card(p.accent, p.faint, {12, 12, 8, 8}));
        ui::label(i18n::tr_fmt("{} möchte dein Freund sein", friends::label(r)), 13, p.text);
        if (!r.nachricht.empty()) ui::label(r.nachricht, 12, p.text_muted);
      }
      ui::space(4);
    }
    for (const auto& r : outgoing) {
      ui::label(i18n::tr_fmt("an {} – wartet auf Zustimmung", friends::label(r)), 12, p.text_muted);
      ui::note_item("friends:outgoing:" + r.vnid);
    }
    ui::space(10);
  }

  const std::vector<friends::Friend> list = store->sorted_friends();
  widgets::small_label(i18n::tr_literal("Deine Freunde"));
  if (list.empty()) {
    ui::space(6);
    ui::label(i18n::tr_literal("Noch niemand. Schick oben eine Anfrage."), 12, p.text_muted);
    ui::note_item("friends:empty");
  }
  ImGui::BeginChild("##friend_list", ImVec2(0, 0), false, ImGuiWindowFlags_NoBackground);
  for (const auto& f : list) friend_row(f, p, actions);
  ImGui::EndChild();

  run_actions(app, *store, actions, links);
}

namespace {
std::mutex& installed_mu() {
  static std::mutex mu;
  return mu;
}
std::optional<app_meet::LinkServices>& installed() {
  static std::optional<app_meet::LinkServices> links;
  return links;
}
}  // namespace

void install_link_services(app_meet::LinkServices links) {
  std::lock_guard lock(installed_mu());
  if (links.open_app_window)
    installed() = std::move(links);
  else
    installed().reset();
}

void friends_page(app_core::App& app) {
  std::optional<app_meet::LinkServices> links;
  {
    std::lock_guard lock(installed_mu());
    links = installed();
  }
  friends_page(app, links ? *links : link_services());
}

}  // namespace app_friends
