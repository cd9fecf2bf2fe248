#include "viewer/assistant_panel.hpp"

#include <imgui_stdlib.h>

#include <algorithm>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "ui/toolkit.hpp"
#include "ui/widgets.hpp"
#include "viewer/session_bar.hpp"

namespace app_session {

AssistantAnswers assistant_panel_content(const assist::AssistantState& st, std::string& input, bool& open,
                                         bool& allow_all, bool& uses_input) {
  AssistantAnswers out;
  auto p = main::theme_palette();
  ui::label(i18n::tr("ai.button"), 15, p.text);
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 24);
  if (widgets::small_button("×").clicked) open = false;
  if (!st.status.empty()) ui::wrapped_label(st.status, 12, p.text_muted);
  ImGui::Separator();
  float below = ImGui::GetFrameHeightWithSpacing() * (st.pending_approval ? 4.5f : 2.2f);
  ImGui::BeginChild("##conversation", ImVec2(0, -below), false);
  for (const auto& [who, text] : st.conversation) {
    ui::label(who, 11.5f, p.text_muted);
    ui::wrapped_label(text, 13, p.text);
    ImGui::Dummy(ImVec2(0, 4));
  }
  ImGui::EndChild();
  if (st.pending_approval) {
    ui::wrapped_label(*st.pending_approval, 12, p.text);
    widgets::check_box(allow_all, i18n::tr_literal("Für diese Sitzung alles erlauben"));
    if (ImGui::Button(std::string(i18n::tr_literal("Erlauben")).c_str())) out.approve = true;
    remember_control("ai.approve");
    ImGui::SameLine();
    if (ImGui::Button(std::string(i18n::tr_literal("Ablehnen")).c_str())) out.approve = false;
    remember_control("ai.refuse");
    if (out.approve) {
      out.allow_all = *out.approve && allow_all;
      allow_all = false;
    }
  }
  if (!st.allowed) ImGui::BeginDisabled();
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 80);
  bool enter = ImGui::InputText("##assistant_input", &input, ImGuiInputTextFlags_EnterReturnsTrue);
  uses_input = uses_input || ImGui::IsItemActive();
  ImGui::SameLine();
  if (st.busy) {
    if (ImGui::Button(std::string(i18n::tr_literal("Stopp")).c_str())) out.stop = true;
  } else if (ImGui::Button(std::string(i18n::tr_literal("Senden")).c_str()) || enter) {
    out.send = true;
  }
  remember_control("ai.send");
  if (!st.allowed) ImGui::EndDisabled();
  return out;
}

void carry_out_assistant(SessionView& v, const AssistantAnswers& a) {
  if (!v.assistant) return;
  if (a.approve) v.assistant->answer_approval(*a.approve, a.allow_all);
  if (a.stop) v.assistant->stop();
  if (a.send) {
    std::string text(base::trim_unicode(v.assistant_input));
    v.assistant_input.clear();
    if (!text.empty() && v.assistant->state().allowed) {
      assist::post_log("ask", {text});
      v.assistant->ask(std::move(text));
    }
  }
}

float assistant_panel_width(float wanted, float avail) {
  return std::max(kAssistantPanelMinWidth, std::min(wanted, avail - 100));
}

void draw_assistant_panel(SessionView& v, ImVec2 size, const std::vector<InputEvent>& events) {
  if (!v.assistant) return;
  auto state = v.assistant->state();
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::vec4(p.panel));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::BeginChild("##assistant_panel", size, false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  {
    // The left edge is a handle: dragging it resizes the panel.
    ImVec2 back = ImGui::GetCursorPos();
    ImVec2 at = ImGui::GetWindowPos();
    // The padding's clipping would leave the handle a sliver.
    ImGui::PushClipRect(at, ImVec2(at.x + 6, at.y + size.y), false);
    ImGui::SetCursorScreenPos(at);
    ImGui::InvisibleButton("##ai_resize", ImVec2(6, std::max(size.y, 1.0f)));
    ImGui::PopClipRect();
    remember_control("ai.resize");
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    if (ImGui::IsItemActive()) v.assistant_width = std::max(size.x - ImGui::GetIO().MouseDelta.x, kAssistantPanelMinWidth);
    ImGui::SetCursorPos(back);
  }
  auto answers = assistant_panel_content(state, v.assistant_input, v.assistant_open, v.assistant_allow_all,
                                         v.assistant_uses_input);
  ImVec2 a = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
  ImGui::EndChild();
  // A press on the panel keeps what the user types next in this window.
  for (const auto& e : events)
    if (auto* b = std::get_if<in::PointerButton>(&e);
        b && b->pressed && b->pos.x >= a.x && b->pos.x <= a.x + s.x && b->pos.y >= a.y && b->pos.y <= a.y + s.y)
      kbhook::set_capture(*v.keys, false);
  carry_out_assistant(v, answers);
}

}  // namespace app_session
