// Bodies of the floating notices: joining, control requests, the echo warning and
// the joined toasts.
#include <imgui_internal.h>

#include <cmath>

#include "app/i18n.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/notices.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// Draws an arc of 4.2 radians, about two thirds of a circle, turning at 6 radians per second, so
// nearly one turn each second. At size 16 the radius is 6.5, which keeps the stroke of width 2
// inside the square.
void spinner(const MeetColors& c, float size) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the square in the layout, since draw list calls take up no space.
  ImGui::Dummy(ImVec2(size, size));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float t = float(ImGui::GetTime()) * 6.0f;
  dl->PathArcTo(ImVec2(p.x + size / 2, p.y + size / 2), size / 2 - 1.5f, t, t + 4.2f, 24);
  dl->PathStroke(ui::u32(c.accent), 0, 2);
}

}  // namespace

void join_notice(const MeetColors& c) {
  spinner(c, 16);
  ImGui::SameLine();
  paint::label(i18n::tr_literal("Verbinde … Bild und Ton starten gleich"), 12.5f, c.text);
}

void control_request_notice(const MeetColors& c, const ControlRequest& r, MeetActions& actions) {
  // ImGui takes an int here, so the 64-bit number is pushed in two parts. Number 5 pushes 5 and 0,
  // while 5 + 2^31 pushes 5 and 1, which keeps their equally named buttons apart.
  ImGui::PushID(static_cast<int>(r.number & 0x7fffffff));
  ImGui::PushID(static_cast<int>(r.number >> 31));
  small_icon("gamepad", c.accent);
  ImGui::SameLine();
  paint::label(i18n::tr_fmt("{} möchte deinen Bildschirm steuern", ellipsize(clean_utf8(r.name), 60)), 12.5f, c.text);
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Erlauben"), true, "erlauben").clicked)
    actions.push_back(act::AnswerControl{r.number, true});
  ui::note_item("meet.request.allow");
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Ablehnen"), false, "ablehnen").clicked)
    actions.push_back(act::AnswerControl{r.number, false});
  ImGui::PopID();
  ImGui::PopID();
}

void echo_notice(const MeetColors& c, bool& settings_open, bool& hidden) {
  // Groups icon and text, so the buttons start below the whole wrapped block.
  ImGui::BeginGroup();
  small_icon("mic", c.warning);
  ImGui::SameLine();
  // The wrap position is measured in window coordinates, hence the cursor as its start. With an
  // item spacing of 8 the text gets 497 points.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520 - 15 - ImGui::GetStyle().ItemSpacing.x);
  paint::wrapped_label(i18n::tr_literal("Die Windows-Echounterdrückung ist auf diesem Gerät nicht verfügbar – die "
                                     "bisherige Brenvik-Echounterdrückung ist aktiv. Für beste Qualität ein Headset "
                                     "verwenden."),
                    12.5f, c.text);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // Both flags are only ever raised here; lowering them is up to the caller.
  if (themed_button(c, i18n::tr_literal("Einstellungen"), false, "echo_settings").clicked) settings_open = true;
  ImGui::SameLine();
  if (themed_button(c, i18n::tr_literal("Ausblenden"), false, "echo_hide").clicked) hidden = true;
}

void joined_toast(const MeetColors& c, std::string_view name) {
  small_icon("user", c.accent);
  ImGui::SameLine();
  paint::label(i18n::tr_fmt("{} ist beigetreten", ellipsize(clean_utf8(name), 28)), 12.5f, c.text);
}

}  // namespace meetwindow
