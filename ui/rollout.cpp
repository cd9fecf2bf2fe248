/*
 * Draws the forms and lists for setup links and carries the results of their relay jobs into
 * DeployState. new_device_form starts the create job and setup_status_list the inbox poll; both
 * jobs get the same outcome slot and busy flag. apply_outcome empties that slot and updates the
 * state the panels draw from, so a result stays invisible until it is called. Rows only note
 * clicks on pending links in RowClicks, and setup_status_list acts on them after its loop.
 */
#include "ui/rollout.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "account/setup_job.hpp"
#include "app/i18n.hpp"
#include "app/id_text.hpp"
#include "base/files.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"

namespace app_account {

namespace {

std::string tr(std::string_view key) { return std::string(i18n::tr(key)); }
std::string lit(std::string_view german) { return std::string(i18n::tr_literal(german)); }

// Fills the placeholders from left to right: "{} ({})" with "Kasse" and "AB12" gives "Kasse
// (AB12)". The search goes on behind the inserted text, so a "{}" inside an argument is not
// filled. Surplus arguments are dropped, surplus placeholders stay.
std::string fill(std::string text, std::initializer_list<std::string> args) {
  size_t at = 0;
  for (const auto& a : args) {
    at = text.find("{}", at);
    if (at == std::string::npos) break;
    text.replace(at, 2, a);
    at += a.size();
  }
  return text;
}

void text12(std::string_view text) {
  // A wrap position of 0 means the right end of the window's content.
  ImGui::PushTextWrapPos(0.0f);
  ui::label(text, 12, main::theme_palette().text);
  ImGui::PopTextWrapPos();
}

// A missing copy function counts as a refused copy, so callers have one failure case.
bool copy_text(RolloutServices& s, const std::string& text) { return s.copy && s.copy(text); }

}  // namespace

DeployState make_deploy_state(std::string password, base::Clock::time_point now) {
  DeployState d;
  d.password = std::move(password);
  d.next_poll = now;
  return d;
}

std::vector<std::string> arrival_check(DeployState& state, const std::vector<account::SetupClaimed>& claimed) {
  std::vector<std::string> names;
  // The first listing only records the ids, or every PC claimed earlier would be announced as new.
  // If it holds A and the next one A and B, only B's name is returned. Ids are never removed, so a
  // PC that leaves the list and comes back is not announced again.
  if (!state.known_ready) {
    for (const auto& c : claimed) state.known_claimed.insert(c.id);
    state.known_ready = true;
    return names;
  }
  for (const auto& c : claimed)
    if (state.known_claimed.insert(c.id).second) names.push_back(c.name);
  return names;
}

void apply_outcome(DeployState& state, RolloutServices& services, std::string& main_status) {
  // Taking the outcome and emptying the slot is one step, so each outcome is applied once.
  auto taken = state.outcome->exchange(std::nullopt);
  if (!taken) return;
  if (auto* made = std::get_if<account::SetupCreated>(&*taken)) {
    state.code = made->code;
    state.link = made->web.empty() ? made->link : made->web;
    // When the clipboard refuses, the user still needs the link: it goes into the status line.
    state.status = copy_text(services, state.link) ? tr("dep.copied") : state.link;
    // Makes the poll due at once, so the new link need not wait for the rest of the five seconds
    // to be listed.
    state.next_poll = services.clock->now();
  } else if (auto* inbox = std::get_if<account::SetupInbox>(&*taken)) {
    // Has to run before `claimed` is moved into the state below.
    auto names = arrival_check(state, inbox->claimed);
    if (!names.empty()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      main_status = fill(tr("dep.arrived"), {joined});
      if (services.start_sync) services.start_sync();
    }
    state.pending = std::move(inbox->pending);
    state.claimed = std::move(inbox->claimed);
  } else if (auto* failed = std::get_if<account::SetupFailed>(&*taken)) {
    // A failure replaces only the status; the lists and the last link stay on screen.
    state.status = failed->text;
  }
}

void login_hint(uint8_t& section) {
  text12(tr("dep.need_login"));
  ui::space(8);
  if (widgets::wide_button(tr("dep.to_account"), true).clicked) section = 2;
}

void password_row(std::string& password, RolloutServices& services) {
  ImGui::SetNextItemWidth(200);
  ImGui::InputText("##dep_pw", &password);
  ImGui::SameLine();
  // Without a generator the click leaves the password as it is.
  if (widgets::small_button(tr("dep.pw_new")).clicked && services.random_password) password = services.random_password();
}

void uses_row(int32_t& max_uses) {
  if (max_uses != 0) {
    ImGui::SetNextItemWidth(80);
    ImGui::DragInt("##dep_uses", &max_uses, 0.2f, 1, 25, "%d", ImGuiSliderFlags_AlwaysClamp);
    // Also brings in values set elsewhere: -3 becomes 1 and 40 becomes 25. The drag thus never
    // yields 0, which would switch to no limit.
    max_uses = std::clamp(max_uses, 1, 25);
  } else {
    ui::label("∞", 19, main::theme_palette().text);
  }
  ImGui::SameLine(0, 6);
  // The tick is derived from `max_uses` in each frame, with no flag of its own to fall out of
  // step. Ticking stores 0, unticking starts again at 1.
  bool unlimited = max_uses == 0;
  auto r = widgets::check_box(unlimited, tr("dep.unlimited"));
  // Passed through "%s" so that a percent sign in a translation is not read as a format.
  if (r.hovered) ImGui::SetTooltip("%s", tr("dep.unlimited_tip").c_str());
  if (r.changed) max_uses = unlimited ? 0 : 1;
}

void new_device_form(DeployState& state, RolloutServices& services, const std::string& relay_url,
                     const std::string& token) {
  text12(tr("dep.lead"));
  ui::space(8);
  widgets::small_label(tr("dep.pw"));
  password_row(state.password, services);
  ui::space(6);
  widgets::small_label(tr("dep.name_hint"));
  ImGui::SetNextItemWidth(200);
  std::string hint = tr("dep.name_hint_ph");
  ImGui::InputTextWithHint("##dep_name", hint.c_str(), &state.name_hint);
  ui::space(6);
  widgets::small_label(tr("dep.count"));
  uses_row(state.max_uses);
  ui::space(6);
  auto unattended = widgets::check_box(
      state.unattended, lit("Automatisch verbinden, wenn niemand antwortet (unbeaufsichtigte PCs: Kassen, Anzeigen, Server)"));
  if (unattended.hovered) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(
        lit("Am PC erscheint bei jeder Verbindung ein Bestätigungsfenster (30 Sekunden). Eingeschaltet: antwortet "
            "niemand oder ist niemand angemeldet, wird verbunden; „Ablehnen“ verweigert. Aus: ohne „Erlauben“ wird "
            "abgelehnt. Nur einschalten, wenn ihr das dürft (bei Mitarbeiter-PCs meist Betriebsrat/Information nötig).")
            .c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  ui::space(8);
  bool busy = state.busy->load();
  // Trimmed for the check and the job only; the field keeps what was typed. A password of spaces
  // alone counts as empty.
  std::string password(base::trim(state.password));
  bool clicked = busy ? widgets::wide_button(tr("dep.making"), false).clicked
                      : widgets::wide_button(tr("dep.make"), !password.empty()).clicked;
  // Repeats the button's conditions, so starting a job does not depend on how the widget treats a
  // disabled click.
  if (clicked && !busy && !password.empty() && services.start_create) {
    services.start_create(relay_url, token, password, std::string(base::trim(state.name_hint)),
                          uint32_t(std::max(state.max_uses, 0)), state.unattended ? "unattended" : "ask", state.outcome,
                          state.busy);
  }
  if (!state.status.empty()) {
    ui::space(6);
    text12(state.status);
  }
  if (!state.link.empty()) {
    ui::space(6);
    widgets::small_label(tr("dep.link"));
    ui::label(state.link, 11.5f, main::theme_palette().text);
    ui::note_item("dep-link:" + state.link);
    ui::label(tr("dep.link_note"), 11, main::theme_palette().text_muted);
  }
  if (!state.code.empty()) {
    ui::space(6);
    ui::label(lit("Stille Installation: in einer PowerShell als Administrator auf dem neuen PC einfügen."), 11,
              main::theme_palette().text_muted);
    if (widgets::small_button(lit("Installationsbefehl kopieren")).clicked) {
      auto command = setup_service::install_command(state.code, state.unattended);
      // Without a command or with a refused clipboard the status keeps its old text.
      if (command && copy_text(services, *command)) state.status = lit("Befehl kopiert.");
    }
  }
}

std::string pending_label(const account::SetupPending& e) {
  std::string title = e.name_hint.empty() ? e.code : fill("{} ({})", {e.name_hint, e.code});
  std::string waiting = tr("dep.waiting");
  // A link for a single use needs no count.
  if (e.max_uses == 1) return fill("{} - {}", {title, waiting});
  std::string count;
  if (e.max_uses > 1) {
    // With 5 allowed and 2 used, 3 are left and the count reads "3 (2 von 5)". More uses than
    // allowed give 0 instead of an unsigned wrap to a huge number.
    uint32_t left = e.uses >= e.max_uses ? 0 : e.max_uses - e.uses;
    count = fill(tr("dep.left"), {fill("{} ({} von {})", {std::to_string(left), std::to_string(e.uses),
                                                          std::to_string(e.max_uses)})});
  } else {
    // Reached with `max_uses` 0, no limit: there is nothing left to count down, so only the uses
    // are shown.
    count = fill(tr("dep.used_unlimited"), {std::to_string(e.uses)});
  }
  return fill("{} - {} ({})", {title, waiting, count});
}

std::string claimed_label(const account::SetupClaimed& e) {
  return fill("{}  {}  -  {}", {e.name, partners::format_id(e.id), tr("dep.done_row")});
}

void pending_row_actions(const account::SetupPending& entry, const std::string& link, RowClicks& clicks,
                         RolloutServices& services) {
  // Laid out from the row's right end: revoke, copy, then the link before them.
  float link_w = ui::text_size(link, 11.5f).x;
  float right = ImGui::GetWindowContentRegionMax().x;
  // Two buttons of 28 with gaps of 4 and 8 take 68. With the right end at 600 and a link 180 wide
  // the link starts at 352.
  float start = right - (28 + 4 + 28 + 8 + link_w);
  // A link too wide for the row would give a start far left or negative; the lower bound is 8
  // beyond the cursor's x.
  ImGui::SameLine(std::max(start, ImGui::GetCursorPosX() + 8));
  ui::label(link, 11.5f, main::theme_palette().text_muted);
  ImGui::SameLine(0, 8);
  if (widgets::icon_button("copy", tr("dep.copy")).clicked) {
    if (copy_text(services, link))
      clicks.copied = true;
    else
      clicks.uncopied = link;
  }
  ImGui::SameLine(0, 4);
  // Only notes the code. The row is still being drawn from the list, so the caller revokes after
  // its loop.
  if (widgets::icon_button("trash", tr("dep.revoke_tip")).clicked) clicks.revoke_request = entry.code;
}

void pending_row(const account::SetupPending& entry, const std::string& link, RowClicks& clicks,
                 RolloutServices& services) {
  widgets::image(widgets::icon("refresh", 14, main::theme_palette().text_muted));
  ImGui::SameLine();
  ui::label(pending_label(entry), 12, main::theme_palette().text);
  ui::note_item("dep-pending:" + entry.code);
  pending_row_actions(entry, link, clicks, services);
}

// Copies straight away instead of going through RowClicks, and the result is dropped: a refused
// copy shows no message.
void claimed_row(const account::SetupClaimed& entry, RolloutServices& services) {
  widgets::paint_radio_dot(true);
  ImGui::SameLine();
  ui::label(claimed_label(entry), 12, main::theme_palette().text);
  ui::note_item("dep-claimed:" + entry.id);
  ImGui::SameLine();
  // The hover text names the action; the password itself is never shown.
  if (widgets::icon_button("copy", tr("dep.copy")).clicked) (void)copy_text(services, entry.password);
}

void setup_status_list(DeployState& state, RolloutServices& services, const std::string& relay_url,
                       const std::string& token) {
  auto now = services.clock->now();
  // While a job is busy `next_poll` stays in the past, so the poll starts in the first frame after
  // the flag clears.
  if (now >= state.next_poll && !state.busy->load()) {
    // Set before the start and whatever it returns, so a poll that could not start is tried again
    // after five seconds, not in each frame.
    state.next_poll = now + std::chrono::seconds(5);
    if (services.start_inbox) services.start_inbox(relay_url, token, state.outcome, state.busy);
    // The time is checked only while drawing; without a requested frame an idle window would stop
    // polling.
    if (services.repaint_after) services.repaint_after(std::chrono::seconds(5));
  }
  if (state.pending.empty() && state.claimed.empty()) text12(tr("dep.none"));
  RowClicks clicks;
  for (size_t i = 0; i < state.pending.size(); ++i) {
    // The rows use the same button labels, so the index keeps their ImGui ids apart.
    ImGui::PushID(int(i));
    const auto& e = state.pending[i];
    pending_row(e, services.web_base + "/setup/" + e.code, clicks, services);
    ImGui::PopID();
    ui::space(6);
  }
  if (clicks.copied) state.status = tr("dep.copied");
  if (!clicks.uncopied.empty()) state.status = clicks.uncopied;
  if (clicks.revoke_request) {
    if (services.start_revoke) services.start_revoke(relay_url, token, *clicks.revoke_request);
    // The revoked row stays until a new listing replaces it, so the next poll is made due now.
    state.next_poll = now;
  }
  for (size_t i = 0; i < state.claimed.size(); ++i) {
    // The offset keeps these ids clear of the pending rows' as long as there are no more than 1000
    // of those.
    ImGui::PushID(int(1000 + i));
    claimed_row(state.claimed[i], services);
    ImGui::PopID();
    ui::space(2);
  }
}

}  // namespace app_account
