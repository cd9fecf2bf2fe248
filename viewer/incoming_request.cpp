/*
 * Shows a pending connection request as a window in the current ImGui frame and records the
 * answer. The request is copied into a panel description, confirmui draws it and returns a
 * decision, and that decision is stored under the request's number. Without a click nothing is
 * stored, and the window is drawn again on the next call.
 */
#include "viewer/incoming_request.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "ui/confirmui_request.hpp"
#include "gui/toolkit.hpp"

namespace app_session {

uint64_t request_seconds_left(SteadyTime asked_at, SteadyTime now) {
  // A time before the request counts as no time gone, which keeps the unsigned result from
  // wrapping.
  if (now < asked_at) return 30;
  // Cut to whole seconds: after 12.7 s, 12 are gone and 18 are left.
  auto gone = std::chrono::duration_cast<std::chrono::seconds>(now - asked_at).count();
  return gone >= 30 ? 0 : uint64_t(30 - gone);
}

bool show_incoming_request(app_core::HostState& shared, SteadyTime now) {
  auto req = shared.incoming_request.get();
  if (!req || req->dialog_showing) return false;

  confirmui::RequestPanel panel;
  panel.code = req->code;
  panel.seconds_left = request_seconds_left(req->asked_at, now);
  panel.identity = account::ViewerIdentity{req->name, req->email, req->org_name, req->org, req->verified};
  // The buttons arm 800 ms after the request, so a click meant for something else cannot admit.
  panel.buttons_enabled = now >= req->asked_at + std::chrono::milliseconds(800);
  panel.password_note = req->password_ok;
  panel.friend_hint = req->friend_like;
  panel.auto_allow = req->auto_allow;

  main::ThemePalette p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::ColorConvertU32ToFloat4(ui::u32(p.panel)));
  ImGui::PushStyleColor(ImGuiCol_Border, ImGui::ColorConvertU32ToFloat4(ui::u32(p.accent)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 18));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 14.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  // ImGui takes the window's identity from "###" onwards, so a translated title keeps the same
  // window.
  std::string title = std::string(i18n::tr_literal("Verbindungsanfrage")) + "###incoming_request";
  confirmui::Decision d = confirmui::Decision::None;
  if (ImGui::Begin(title.c_str(), nullptr,
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    d = confirmui::draw_request(panel);
  }
  // End must be called even when Begin returned false.
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);

  if (d == confirmui::Decision::Allow) app_core::answer_request(shared, req->number, 1);
  if (d == confirmui::Decision::Decline) app_core::answer_request(shared, req->number, 2);
  return true;
}

}  // namespace app_session
