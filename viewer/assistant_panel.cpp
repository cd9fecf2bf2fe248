/*
 * Draws the assistant's chat panel with Dear ImGui and turns clicks and Enter into calls on the
 * session's assistant. draw_assistant_panel takes a copy of the assistant's state for the frame,
 * opens the child window with its resize handle, and has assistant_panel_content draw the rest and
 * collect the user's answers. carry_out_assistant acts on those answers after drawing is done, so
 * a frame shows one consistent state. The lower section's height and the refocus request outlive a
 * frame in ImGui's state storage, while the typed text, the width and the open flag live in the
 * SessionView.
 */
#include "viewer/assistant_panel.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>

#include "app/appearance.hpp"
#include "assist/corvo.hpp"
#include "assist/texts.hpp"
#include "base/utf8.hpp"
#include "gui/toolkit.hpp"
#include "gui/widgets.hpp"
#include "viewer/keys.hpp"
#include "viewer/session_bar.hpp"

namespace app_session {

namespace {

constexpr main::Rgba kAmber = ui::rgb(230, 190, 90);
constexpr main::Rgba kAlertRed = ui::rgb(230, 110, 100);

// The arc covers 4.2 of a full circle's 6.28 radians and starts at an angle that grows by 6
// radians a second, so one turn takes about 1.05 s. The Dummy reserves the square, because draw
// list calls do not move the layout cursor.
void spinner(float size, main::Rgba colour) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  float r = size * 0.4f;
  ImVec2 c(at.x + size / 2, at.y + size / 2);
  float t = float(ImGui::GetTime()) * 6.0f;
  auto* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, r, t, t + 4.2f, 16);
  dl->PathStroke(ui::u32(colour), false, 2.0f);
}

// A speaker other than the four named here falls through to the red style, so an unknown kind of
// line still shows.
void log_line(const std::string& who, const std::string& text, const main::ThemePalette& p) {
  if (who == "user" || who == "assistant") {
    ui::space(6);
    if (who == "user") ui::label(assist::text("ai.you"), 11, p.text_muted);
    else ui::label("Corvo", 11, p.violet);
    ui::wrapped_label(text, ui::body_size(), p.text);
  } else if (who == "action") {
    ui::wrapped_label("→ " + text, 11.5f, p.accent);
  } else if (who == "output") {
    ui::wrapped_label(text, 11, p.text_muted, ui::Family::Monospace);
  } else {
    ui::wrapped_label(text, 12, kAlertRed);
  }
}

// Needs st.pending_approval to be set, as it is dereferenced without a check; the caller tests it
// first.
void approval_box(const assist::AssistantState& st, AssistantAnswers& out, const main::ThemePalette& p) {
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::vec4(p.field));
  ImGui::PushStyleColor(ImGuiCol_Border, ui::vec4(kAmber));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
  // The 16 is the padding of 8 on both sides. A text measuring 40 high gets 44, one measuring 300
  // is capped at 160 and scrolls in its own child, so the buttons stay in reach.
  float text_h = std::min(160.0f, ui::text_size(st.pending_text, 11.5f, ui::Family::Monospace,
                                                ImGui::GetContentRegionAvail().x - 16).y + 4);
  float h = 8 + ImGui::GetTextLineHeightWithSpacing() * 2 + text_h + 31 + ImGui::GetFrameHeightWithSpacing() + 16;
  ImGui::BeginChild("##ai_question", ImVec2(0, h), true, ImGuiWindowFlags_AlwaysUseWindowPadding);
  // BeginChild has taken these styles by now; popping them here keeps them off the widgets and the
  // nested child.
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
  const char* question = *st.pending_approval == "shell" ? "ai.approve_shell" : "ai.approve_write";
  ui::wrapped_label(assist::text(question), 12.5f, p.text, ui::Family::Head);
  remember_control(question);
  ImGui::BeginChild("##ai_question_text", ImVec2(0, text_h), false);
  ui::wrapped_label(st.pending_text, 11.5f, p.text, ui::Family::Monospace);
  ImGui::EndChild();
  // The optional keeps three cases apart: unset means no answer yet, true allows and false denies.
  if (widgets::wide_button(assist::text("ai.allow"), true).clicked) out.approve = true;
  remember_control("ai.allow");
  ImGui::SameLine();
  if (widgets::small_button(assist::text("ai.deny")).clicked) out.approve = false;
  remember_control("ai.deny");
  // Sets both fields, because carry_out_assistant reads allow_all only together with an answer.
  if (ImGui::Button(std::string(assist::text("ai.allow_session")).c_str())) out.approve = true, out.allow_all = true;
  remember_control("ai.allow_session");
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", std::string(assist::text("ai.allow_session_tip")).c_str());
  ImGui::EndChild();
  ui::space(6);
}

}  // namespace

AssistantAnswers assistant_panel_content(const assist::AssistantState& st, std::string& input, bool enter,
                                         bool& uses_input) {
  AssistantAnswers out;
  auto p = main::theme_palette();
  ui::label(assist::text("ai.title"), 15, p.text, ui::Family::Head);
  ImGui::SameLine(ImGui::GetContentRegionMax().x - 24);
  if (widgets::icon_button("x", assist::text("ai.close")).clicked) out.close = true;
  remember_control("ai.close");
  ui::wrapped_label(assist::text("ai.scope"), 11, p.text_muted);
  if (st.allow_session) {
    ui::wrapped_label(assist::text("ai.auto_on"), 11, kAmber);
    remember_control("ai.auto_on");
  }
  ui::space(6);

  // The lower section's height, measured last frame, keeps it anchored at the bottom.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const ImGuiID lower_id = ImGui::GetID("##ai_lower_height");
  // 160 serves until a first measurement exists. When the approval box comes or goes, the split
  // follows one frame later.
  float lower = store->GetFloat(lower_id, 160);
  // A negative height makes the child leave that much room below itself.
  ImGui::BeginChild("##ai_conversation", ImVec2(0, -lower), false);
  if (st.conversation.empty()) {
    ui::wrapped_label(assist::text("ai.intro"), ui::body_size(), p.text_muted);
    remember_control("ai.intro");
  } else {
    for (const auto& [who, text] : st.conversation) log_line(who, text, p);
    remember_control("ai.last_line");
    // Follows new text only while the view is within 4 units of the end, so a user who scrolled up
    // to read is not pulled down.
    if (st.busy && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4) ImGui::SetScrollHereY(1.0f);
  }
  ImGui::EndChild();

  float top = ImGui::GetCursorPosY();
  ui::space(6);
  if (st.pending_approval) approval_box(st, out, p);
  if (st.busy) {
    spinner(14, p.accent);
    ImGui::SameLine();
    ui::label(st.status, 12, p.text_muted);
    ImGui::SameLine(ImGui::GetContentRegionMax().x - ui::text_size(assist::text("ai.stop"), 13).x - 20);
    if (widgets::small_button(assist::text("ai.stop")).clicked) out.stop = true;
    remember_control("ai.stop");
  }
  // After a send by Enter the field keeps the keyboard but starts empty.
  const ImGuiID refocus_id = ImGui::GetID("##ai_refocus");
  if (store->GetBool(refocus_id)) {
    // Cleared at once so that focus is requested for one frame only; the request applies to the
    // next widget, so the field must follow directly.
    store->SetBool(refocus_id, false);
    ImGui::SetKeyboardFocusHere();
  }
  ImGui::InputTextMultiline("##assistant_input", &input, ImVec2(-1, ImGui::GetTextLineHeight() * 3.6f));
  remember_control("ai.input");
  bool focused = ImGui::IsItemActive();
  uses_input = focused;
  // The multiline field takes Enter as a newline itself, so trailing newlines are cut first:
  // "hi\n" is sent as "hi".
  if (focused && enter) {
    while (!input.empty() && input.back() == '\n') input.pop_back();
    out.send = true;
    ImGui::ClearActiveID();  // the field's own copy of the text goes with it
    store->SetBool(refocus_id, true);
  }
  // Tested after the field was drawn, so this frame's typing counts. A send by Enter skips this
  // test; carry_out_assistant drops blank text.
  bool has_text = !base::trim_unicode(input).empty();
  if (widgets::wide_button(assist::text("ai.send"), has_text).clicked && has_text) out.send = true;
  remember_control("ai.send");
  ImGui::SameLine();
  ui::wrapped_label(assist::text("ai.enter_tip"), 10.5f, p.text_muted);
  // top was taken below the gap that follows the conversation, so the spacing adds that gap back.
  // With top 400, cursor 560 and spacing 4, the next frame reserves 164.
  store->SetFloat(lower_id, ImGui::GetCursorPosY() - top + ImGui::GetStyle().ItemSpacing.y);
  return out;
}

void carry_out_assistant(SessionView& v, const AssistantAnswers& a) {
  if (!v.assistant) return;
  // Tests whether there is an answer, not whether it is yes; a denial has to reach the assistant
  // too.
  if (a.approve) v.assistant->answer_approval(*a.approve, a.allow_all);
  if (a.stop) v.assistant->stop();
  if (a.send) {
    // The trimmed text is copied out before the field is cleared. Blank input therefore empties
    // the field without asking anything.
    std::string text(base::trim_unicode(v.assistant_input));
    v.assistant_input.clear();
    if (!text.empty()) {
      auto st = v.assistant->state();
      if (st.allowed && !st.busy) assist::post_log("ask", {text});  // a message during a run starts none
      v.assistant->ask(std::move(text));
    }
  }
  if (a.close) v.assistant_open = false;
}

// The minimum wins over the room for the picture: wanted 380 gives 380 at avail 1000 and 350 at
// avail 450, but at avail 350 the 250 left over is raised to 300.
float assistant_panel_width(float wanted, float avail) {
  return std::max(kAssistantPanelMinWidth, std::min(wanted, avail - 100));
}

void draw_assistant_panel(SessionView& v, ImVec2 size, const std::vector<InputEvent>& events) {
  if (!v.assistant) return;
  auto state = v.assistant->state();
  if (!state.allowed) return;
  auto p = main::theme_palette();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ui::vec4(p.panel));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::BeginChild("##assistant_panel", size, false,
                    ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                        ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
  {
    // The left edge is a handle: dragging it resizes the panel.
    ImVec2 back = ImGui::GetCursorPos();
    ImVec2 at = ImGui::GetWindowPos();
    ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x, at.y + size.y), ui::u32(p.border));
    // The padding's clipping would leave the handle a sliver.
    ImGui::PushClipRect(at, ImVec2(at.x + 6, at.y + size.y), false);
    ImGui::SetCursorScreenPos(at);
    // ImGui asserts on an invisible button without height, hence at least 1.
    ImGui::InvisibleButton("##ai_resize", ImVec2(6, std::max(size.y, 1.0f)));
    ImGui::PopClipRect();
    remember_control("ai.resize");
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // The handle is on the left, so moving the mouse left widens the panel: 380 with a delta of -5
    // becomes 385. Only the lower bound is applied here.
    if (ImGui::IsItemActive()) v.assistant_width = std::max(size.x - ImGui::GetIO().MouseDelta.x, kAssistantPanelMinWidth);
    // Puts the layout cursor back, so the handle takes no room from the content.
    ImGui::SetCursorPos(back);
  }
  bool enter = false;
  for (const auto& e : events)
    if (auto* k = std::get_if<in::Key>(&e); k && k->pressed && k->key == GLFW_KEY_ENTER && !k->mods.shift)
      enter = true;
  auto answers = assistant_panel_content(state, v.assistant_input, enter, v.assistant_uses_input);
  // Read before EndChild, since both calls refer to the current window.
  ImVec2 a = ImGui::GetWindowPos(), s = ImGui::GetWindowSize();
  ImGui::EndChild();
  // A press on the panel keeps what the user types next in this window.
  for (const auto& e : events)
    if (auto* b = std::get_if<in::PointerButton>(&e);
        b && b->pressed && b->pos.x >= a.x && b->pos.x <= a.x + s.x && b->pos.y >= a.y && b->pos.y <= a.y + s.y)
      kbhook::set_capture(*v.keys, false);
  carry_out_assistant(v, answers);
}

void install_assistant() {
  assist::CorvoEnv env;
  // An unknown key name passes through as nullopt instead of becoming key 0.
  env.vk_for_name = [](std::string_view name) -> std::optional<std::pair<uint16_t, bool>> {
    auto vk = keys::key_from_name(name);
    if (!vk) return std::nullopt;
    return std::pair<uint16_t, bool>{vk->vk, vk->extended};
  };
  assist::install_corvo(std::move(env));
}

}  // namespace app_session
