/*
 * Runs the organisation page for one frame: it takes a finished background result, draws the tab,
 * the notice and the dialogs, then carries out the actions collected while drawing. Requests run
 * in the background and hand their outcome back through one shared slot, which console_update
 * empties in a later frame; tickets have a channel of their own. `loaded` drives the loading:
 * while it differs from the shown tab and a token is present, a load is due, so clearing it asks
 * for a reload. devices_page builds the Owner that ties all this to the application.
 */
#include "ui/org_console.hpp"

#include <imgui.h>

#include <chrono>
#include <thread>

#include "account/relay_call.hpp"
#include "app/i18n.hpp"
#include "ui/app.hpp"
#include "ui/org_device_rows.hpp"
#include "ui/org_dialogs.hpp"
#include "ui/org_groups.hpp"
#include "ui/org_shares.hpp"
#include "ui/org_tabs.hpp"
#include "ui/org_teamviewer.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_org {

namespace {

// Built anew for each request, so a request carries the address and token of the frame that starts
// it.
org::Link link_of(const Console& c, const Owner& o) {
  return {o.relay_url, o.token, c.call ? c.call : account::relay_call()};
}

void show(Console& c, std::string text, bool error) {
  c.notice = std::move(text);
  c.notice_error = error;
}

}  // namespace

void console_update(Console& c, const Owner& o) {
  // exchange takes the result out of the slot, so it is handled once.
  if (auto u = c.slot->exchange(std::nullopt)) {
    if (auto* l = std::get_if<org::Loaded>(&*u)) {
      c.page.data = std::move(l->data);
      // A load for a tab that has been left meanwhile stores that tab here; the mismatch with the
      // shown one then makes another load due.
      c.loaded = l->tab;
    } else if (auto* n = std::get_if<org::Notice>(&*u)) {
      show(c, n->text, false);
      // The action may have changed what the tab lists, so clearing `loaded` lets the check
      // further down fetch it again.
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
  // The flag is tried last because exchange sets it: taken while no load is due, it would stay set
  // and block the next one.
  if (!o.token.empty() && c.loaded != c.page.tab && !c.loading->exchange(true)) {
    // The thread gets its own copies of the page data and of both shared pointers, so it does not
    // depend on the console staying alive.
    std::thread(org::load, link_of(c, o), c.page.data, !c.page.data.me.is_null(), c.page.tab, c.slot, c.loading)
        .detach();
  }
  if (c.ticket) {
    base::RecvStatus st{};
    auto v = c.ticket->rx.try_recv(&st);
    // Closed without a value means that no ticket will come, and the owner is told so with an
    // empty one. The ID is copied first because reset() destroys the request that holds it.
    if (v || st == base::RecvStatus::Closed) {
      std::string id = c.ticket->partner_id;
      c.ticket.reset();
      if (o.open_pc) o.open_pc(id, v ? *v : std::nullopt);
    }
  }
}

// No relay request starts here without a token. Confirm and Rename just store their question,
// which console() opens as a dialog on the next frame.
void handle_actions(Console& c, const Owner& o, Actions actions) {
  for (auto& a : actions) {
    if (auto* s = std::get_if<SwitchTab>(&a)) {
      c.page.tab = s->tab;
      c.notice.clear();
    } else if (std::holds_alternative<Reload>(a)) {
      c.notice.clear();
      // A null `me` turns the flag passed to org::load to false, and clearing `loaded` makes that
      // load due at the next update.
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
      // Signed out, or for an own ID, no ticket is requested and the owner gets the ID as it was
      // given.
      if (o.token.empty() || (o.is_own_id && o.is_own_id(rc->vnid))) {
        if (o.open_pc) o.open_pc(rc->vnid, std::nullopt);
        continue;
      }
      // Digits alone are compared and sent: "123 456 789" becomes "123456789", so the same ID with
      // other spacing does not start a second request.
      std::string digits;
      for (char ch : rc->vnid)
        if (ch >= '0' && ch <= '9') digits += ch;
      if (c.ticket && c.ticket->partner_id == digits) continue;  // its ticket is on the way
      // A newer request replaces the older one; its late ticket is dropped with it.
      c.ticket = org::request_ticket(link_of(c, o), digits);
    } else if (auto* cp = std::get_if<Copy>(&a)) {
      if (o.set_clipboard) o.set_clipboard(cp->text);
      show(c, std::string(i18n::tr_literal("Kopiert.")), false);
    } else if (std::holds_alternative<CreateSetupCode>(a)) {
      auto body = setup_request(c.page.setup);
      // The result is either a refusal text or the request body. The refusal is shown even when
      // nobody is signed in.
      if (auto* refused = std::get_if<std::string>(&body)) show(c, *refused, true);
      else if (!o.token.empty())
        std::thread(org::create_setup_code, link_of(c, o), std::get<Json>(body), c.page.setup.unattended, c.slot).detach();
    } else if (auto* t = std::get_if<TransferShares>(&a)) {
      auto posts = transfer_posts(c.page.transfer_email, t->user_ids);
      if (auto* refused = std::get_if<std::string>(&posts)) show(c, *refused, true);
      else if (!o.token.empty())
        for (auto& p : std::get<std::vector<Post>>(posts))
          org::start_action(link_of(c, o), p.path, p.body, p.success, c.slot);
    }
  }
}

void console(Console& c, const Owner& o, int64_t now_s) {
  // Results are taken before drawing, so a load that has finished since the last frame already
  // shows in this one.
  console_update(c, o);
  auto p = main::theme_palette();
  // Actions wait in this list until drawing is done, so a tab switch does not change the page
  // halfway through a frame.
  Actions actions;
  tab_bar(is_admin(c.page.data.me), c.page.tab, c.page.data.me, actions);
  if (!c.notice.empty()) ui::wrapped_label(c.notice, 12, c.notice_error ? main::Rgba{248, 113, 113, 255} : p.green);
  ui::space(6);
  // Tested before the token, so this tab is drawn for a signed-out user too.
  if (c.page.tab == OrgTab::TeamViewer) {
    app_teamviewer::TabHooks h;
    h.relay_url = o.relay_url;
    if (!o.token.empty()) h.token = o.token;
    h.search = o.search;
    // A clock set before 1970 gives 0; cast directly, -1 would turn into a huge unsigned number.
    h.now_s = uint64_t(std::max<int64_t>(now_s, 0));
    if (o.set_clipboard)
      h.actions.copy_text = [set = o.set_clipboard](const std::string& text) -> Status {
        set(text);
        return base::ok();
      };
    h.actions.launch = c.page.launch_teamviewer;
    app_teamviewer::teamviewer_tab(tv_list(c.page), h);
  } else if (o.token.empty()) {
    sign_in_card(o);
  } else switch (c.page.tab) {
    case OrgTab::Devices: devices_tab(c.page, actions, now_s); break;
    case OrgTab::Groups: groups_tab(c.page, actions); break;
    case OrgTab::Shares: shares_tab(c.page, actions); break;
    case OrgTab::Setup: setup_tab(c.page, actions); break;
    case OrgTab::Audit: audit_tab(c.page); break;
    default: section_title(tab_label(c.page.tab)); break;
  }
  if (c.confirm) {
    // Called on each frame while the question is pending, which keeps the modal open until `close`
    // drops the question. A pending rename waits behind a confirmation.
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
  // exchange empties the field, so a refusal is reported once. It is shown before the actions run,
  // so one of them may still replace or clear it.
  if (auto refused = std::exchange(c.page.refusal, std::nullopt)) show(c, std::move(*refused), true);
  handle_actions(c, o, std::move(actions));
}

void sign_in_card(const Owner& o) {
  auto p = main::theme_palette();
  ui::FrameScope frame(ui::card_frame(13));
  ui::wrapped_label(i18n::tr_literal("Bitte mit dem BRENVIK-Konto anmelden, um Geräte und Gruppen zu sehen."), 13, p.text);
  ui::space(8);
  if (action_button(i18n::tr_literal("Zur Anmeldung"), true).clicked && o.to_sign_in) o.to_sign_in();
}

void devices_page(app_core::App& app) {
  // A PC of the own address book is added by its ID, signed in or not.
  if (widgets::small_button(i18n::tr("dev.add")).clicked) app.partners.add_device = app_core::AddDeviceForm{};
  // Refers to the last item drawn, so it has to follow the button directly. The "%s" keeps a
  // percent sign in the translation from being read as a format.
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", i18n::tr("dev.add_tip").data());
  ui::space(6);
  // Made when the page is first shown and held by the app, so the tab, the notice and a pending
  // ticket carry over between frames.
  if (!app.account.org_console) app.account.org_console = std::make_shared<Console>();
  // The tab and the settings page's import box share the window's one list.
  app_teamviewer::window_list(app);
  app.account.org_console->page.tv = app.partners.teamviewer;
  Owner o;
  o.relay_url = app.shared ? app.shared->relay_url : std::string();
  o.token = app.account.session_token.value_or("");
  o.set_clipboard = app.services().set_clipboard;
  // The callbacks hold `app` by reference and are rebuilt for each frame; console() calls them
  // before this function returns.
  o.open_pc = [&app](const std::string& id, const std::optional<std::string>& ticket) {
    auto& by_ticket = app_core::session_steps().connect_by_id;
    if (ticket && by_ticket) by_ticket(app, id, *ticket);
    else app.connect_to_id(id);
  };
  o.is_own_id = [&app](const std::string& id) { return app.is_own_id(id); };
  o.search = app.partners.search_text;
  o.to_sign_in = [&app] {
    app.page = app_core::kPageSettings;
    app.settings.settings_tab = 2;
  };
  int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(app.services().clock->wall_now().time_since_epoch()).count();
  console(*app.account.org_console, o, now_s);
}

}  // namespace app_org
