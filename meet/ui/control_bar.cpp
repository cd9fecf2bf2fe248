// The bar under the top bar while this PC controls a participant's PC.
#include <imgui_internal.h>

#include "app/i18n.hpp"
#include "meet/ui/control_link.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/control_bar.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// Tests the item submitted last, so it has to be called straight after the widget it explains.
void tooltip(std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  paint::plain(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// Keeps the row going, or wraps to a new line when the next item would not fit.
void next_in_row(float next_width) {
  // The room to the right can only be measured once the cursor is back on the row. With 90 px
  // left, a button of 120 moves to a new line.
  ImGui::SameLine();
  const float avail = ImGui::GetContentRegionAvail().x;
  if (next_width > avail) ImGui::NewLine();
}

// Text width plus padding on both sides, used only to decide on wrapping; the button works out its
// own size.
float button_width(std::string_view text) {
  return paint::text_width(text, 11.5f) + 2 * std::max(ImGui::GetStyle().FramePadding.x, 8.0f);
}

}  // namespace

// A captured keyboard takes precedence over the released flag, so the hint for giving the keyboard
// back shows even if both are set.
std::string_view keyboard_hint_text(bool captured, bool released) {
  if (captured)
    return i18n::tr_literal("Tastatur geht an den PC · Esc lang drücken oder außerhalb klicken = Tastatur zurück");
  if (released) return i18n::tr_literal("Tastatur freigegeben · Klick ins Bild = wieder steuern");
  return i18n::tr_literal("Klick ins Bild = Maus und Tastatur steuern den PC");
}

void control_panel(const ControlTarget& target, const MeetColors& c, MeetActions& actions, MeetWindowState& state) {
  const std::string name = ellipsize(clean_utf8(target.label), 60);
  // Status dot and text.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the space for the dot, which is painted at the position read before the cursor moved
  // on.
  ImGui::Dummy(ImVec2(10, 10));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(p.x + 5, p.y + 5), 5,
                                              ui::u32(target.live ? c.danger : c.warning), 16);
  ImGui::SameLine();
  paint::label(target.live ? i18n::tr_fmt("Steuerung aktiv: {}", name)
                        : i18n::tr_fmt("Steuerung von {} - warte auf das Bild …", name),
            12.5f, c.text, ui::Family::Head);
  ImGui::SameLine(0, 6);
  struct Special {
    const char* label;
    uint8_t code;
  };
  const Special keys[] = {{"Strg+Alt+Entf", 1}, {"Windows-Taste", 3}, {"Alt+Tab", 4}, {"Task-Manager", 2}};
  bool first = true;
  for (const Special& k : keys) {
    const std::string_view text = i18n::tr_literal(k.label);
    // The first button already has its place on the row from the SameLine above, so the wrap check
    // starts with the second.
    if (!first) next_in_row(button_width(text));
    first = false;
    // The untranslated label serves as the id, so the button's identity doesn't change with the
    // language.
    if (themed_button(c, text, false, k.label).clicked) {
      actions.push_back(act::ControlInput{{special_event(k.code)}});
      // Pressing a special key also captures the keyboard, so from the next frame
      // control_start_of_frame offers the keys to the control mapping. The release button below
      // already appears in this frame.
      set_keyboard_captured(state, true);
    }
  }
  const std::string_view clip = i18n::tr_literal("Zwischenablage senden");
  next_in_row(button_width(clip));
  if (themed_button(c, clip, false, "clipboard").clicked) actions.push_back(act::SendClipboard{});
  tooltip(i18n::tr_literal("Text aus der Zwischenablage dieses PCs an den gesteuerten PC schicken"));
  const std::string_view full = state.fullscreen ? i18n::tr_literal("Vollbild aus") : i18n::tr_literal("Vollbild");
  next_in_row(button_width(full));
  // The action carries the wanted state, the opposite of the current one; the state itself isn't
  // changed here.
  if (themed_button(c, full, state.fullscreen, "fullscreen").clicked)
    actions.push_back(act::SetFullscreen{!state.fullscreen});
  if (keyboard_captured(state)) {
    const std::string_view rel = i18n::tr_literal("Tastatur freigeben");
    next_in_row(button_width(rel));
    if (themed_button(c, rel, false, "release").clicked) release_buttons(state);
    tooltip(i18n::tr_literal("Tasten wieder für dieses Fenster (oder Esc lang drücken)"));
  }
  // "Steuerung beenden": white label on the danger colour.
  const std::string_view stop = i18n::tr_literal("Steuerung beenden");
  // 10 px on each side of the label, matching the text offset used for painting below.
  const float sw = paint::text_width(stop, 12) + 20;
  next_in_row(sw);
  const ImVec2 sp = ImGui::GetCursorScreenPos();
  const float sh = paint::line_height(12) + 10;
  // Submitted before anything is painted, because the fill depends on whether this item is
  // hovered. The rectangle and the label then use the position and size given here.
  const bool stop_clicked = ImGui::InvisibleButton("stop_control", ImVec2(sw, sh));
  note_button("stop_control");
  ui::note_item("meet.control.stop");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(sp, ImVec2(sp.x + sw, sp.y + sh), ui::u32(ImGui::IsItemHovered() ? scaled(c.danger, 1.1f) : c.danger),
                    9);
  paint::text(dl, stop, 12, {255, 255, 255, 255}, ImVec2(sp.x + 10, sp.y + sh / 2), paint::VAlign::Centre);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (stop_clicked) actions.push_back(act::StopControlling{});
  // Keyboard hint.
  paint::label(keyboard_hint_text(keyboard_captured(state), keyboard_released(state)), 11, c.secondary);
  // The target's note follows the hint on the same line, cut to 200 so that a long one stays
  // bounded.
  if (!target.note.empty()) {
    ImGui::SameLine();
    paint::label(i18n::tr_fmt("· {}", ellipsize(clean_utf8(target.note), 200)), 11, c.warning);
  }
}

}  // namespace meetwindow
