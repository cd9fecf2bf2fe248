#include "ui/org_console.hpp"

#include <imgui.h>

#include <chrono>
#include <thread>

#include "account/relay_call.hpp"
#include "app/i18n.hpp"
#include "ui/app.hpp"
#include "ui/org_tabs.hpp"
#include "ui/toolkit.hpp"

namespace app_org {

namespace {

org::Link link_of(const Console& c, const Owner& o) {
  return {o.relay_url, o.token, c.call ? c.call : account::relay_call()};
}

void show(Console& c, std::string text, bool error) {
  c.notice = std::move(text);
  c.notice_error = error;
}

}  // namespace

void console_update(Console& c, const Owner& o) {
  if (auto u = c.slot->exchange(std::nullopt)) {
    if (auto* l = std::get_if<org::Loaded>(&*u)) {
      c.page.data = std::move(l->data);
      c.loaded = l->tab;
    } else if (auto* n = std::get_if<org::Notice>(&*u)) {
      show(c, n->text, false);
      c.loaded.reset();
    } else if (auto* s = std::get_if<org::SetupCreated>(&*u)) {
      c.page.setup.created = SetupForm::Created{s->code, s->web, s->unattended};
      if (o.set_clipboard) o.set_clipboard(s->web);
      show(c, s->message, false);
      c.loaded.reset();
    } else if (auto* f = std::get_if<org::Failed>(&*u)) {
      show(c, f->text, true);
      c.loaded = c.page.tab;  // a failing load is not repeated every frame
    }
  }
  if (!o.token.empty() && c.loaded != c.page.tab && !c.loading->exchange(true)) {
    std::thread(org::load, link_of(c, o), c.page.data, !c.page.data.me.is_null(), c.page.tab, c.slot, c.loading)
        .detach();
  }
  if (c.ticket) {
    base::RecvStatus st{};
    auto v = c.ticket->rx.try_recv(&st);
    if (v || st == base::RecvStatus::Closed) {
      std::string id = c.ticket->partner_id;
      c.ticket.reset();
      if (o.open_pc) o.open_pc(id, v ? *v : std::nullopt);
    }
  }
}

void handle_actions(Console& c, const Owner& o, Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<SwitchTab>(&a)) {
      c.page.tab = s->tab;
      c.notice.clear();
    } else if (std::holds_alternative<Reload>(a)) {
      c.notice.clear();
      c.page.data.me = nullptr;
      c.loaded.reset();
    } else if (auto* p = std::get_if<Post>(&a)) {
      if (!o.token.empty()) org::start_action(link_of(c, o), p->path, p->body, p->success, c.slot);
    } else if (auto* q = std::get_if<Confirm>(&a)) {
      c.confirm = *q;
    } else if (auto* r = std::get_if<Rename>(&a)) {
      c.rename = *r;
      c.rename_name = r->third;
    } else if (auto* rc = std::get_if<RemoteControl>(&a)) {
      // A newer request replaces the older one; its late ticket is dropped with it.
      if (!o.token.empty()) c.ticket = org::request_ticket(link_of(c, o), rc->vnid);
      else if (o.open_pc) o.open_pc(rc->vnid, std::nullopt);
    } else if (auto* cp = std::get_if<Copy>(&a)) {
      if (o.set_clipboard) o.set_clipboard(cp->text);
      show(c, std::string(i18n::tr_literal("Kopiert.")), false);
    } else if (std::holds_alternative<CreateSetupCode>(a)) {
      auto body = setup_request(c.page.setup);
      if (auto* refused = std::get_if<std::string>(&body)) show(c, *refused, true);
      else if (!o.token.empty())
        std::thread(org::create_setup_code, link_of(c, o), std::get<Json>(body), c.page.setup.unattended, c.slot).detach();
    }
    // The share transfer belongs to the shares tab's code.
  }
}

void console(Console& c, const Owner& o, int64_t now_s) {
  console_update(c, o);
  auto p = main::theme_palette();
  Actions actions;
  tab_bar(is_admin(c.page.data.me), c.page.tab, c.page.data.me, actions);
  if (!c.notice.empty()) ui::wrapped_label(c.notice, 12, c.notice_error ? main::Rgba{248, 113, 113, 255} : p.green);
  ui::space(6);
  switch (c.page.tab) {
    case OrgTab::Devices: devices_tab(c.page, actions, now_s); break;
    case OrgTab::Groups: groups_header(c.page, actions); break;
    case OrgTab::Setup: setup_tab(c.page, actions); break;
    case OrgTab::Audit: audit_tab(c.page); break;
    default: heading(tab_label(c.page.tab)); break;
  }
  if (c.confirm) {
    ImGui::OpenPopup("##orgconfirm");
    if (ImGui::BeginPopupModal("##orgconfirm", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ui::label(i18n::tr_literal("Bitte bestätigen"), 14, p.text, ui::Family::Head);
      bool close = false;
      confirm_dialog(*c.confirm, actions, close);
      if (close) c.confirm.reset(), ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  } else if (c.rename) {
    ImGui::OpenPopup("##orgrename");
    if (ImGui::BeginPopupModal("##orgrename", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
      ui::label(c.rename->text, 14, p.text, ui::Family::Head);
      bool close = false;
      rename_dialog(*c.rename, c.rename_name, actions, close);
      if (close) c.rename.reset(), ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
  }
  handle_actions(c, o, std::move(actions));
}

void devices_page(app_core::App& app) {
  if (!app.org_console) app.org_console = std::make_shared<Console>();
  Owner o;
  o.relay_url = app.shared ? app.shared->relay_url : std::string();
  o.token = app.session_token.value_or("");
  o.set_clipboard = app.services().set_clipboard;
  // Presenting the ticket needs the session start to take one; until then the ordinary path.
  o.open_pc = [&app](const std::string& id, const std::optional<std::string>&) { app.connect_to_id(id); };
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(app.services().clock->wall_now().time_since_epoch()).count();
  console(*app.org_console, o, now_s);
}

}  // namespace app_org
