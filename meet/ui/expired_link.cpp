// The card shown instead of a meeting whose link has expired.
#include <imgui_internal.h>

#include <algorithm>

#include "app/gui_frame.hpp"
#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "meet/ui/expired_link.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

// An invisible ImGui button takes the input, and fill, border, icon and label are then painted
// over the same rectangle. The result is true in the frame of the click, and false while disabled.
bool wide_button(const char* id, std::string_view icon, std::string_view label, Rgba fill, std::optional<Rgba> stroke,
                 Rgba text_colour, float width, bool enabled) {
  // Taken before the button is placed, because placing it moves the cursor on.
  const ImVec2 p = ImGui::GetCursorScreenPos();
  if (!enabled) ImGui::BeginDisabled(true);
  // ImGui does not accept an item of width zero here, hence the minimum of 1. The painted
  // rectangle below uses the same minimum.
  bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.0f), 40));
  note_button(id);
  if (!enabled) ImGui::EndDisabled();
  const bool hovered = enabled && ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 b(p.x + std::max(width, 1.0f), p.y + 40);
  dl->AddRectFilled(p, b, ui::u32(hovered ? scaled(fill, 1.1f) : fill), 11);
  if (stroke) dl->AddRect(p, b, ui::u32(*stroke), 11, 0, 1);
  const float tw = paint::text_width(label, 14);
  // Icon 16, gap 6 and text are centred as one block. A label 80 wide in a button of 300 gives 102
  // in total and starts 99 from the left. If the block is wider than the button, the offset turns
  // negative and the clip rectangle cuts both ends.
  const float total = 16 + 6 + tw;
  const float x = p.x + (b.x - p.x - total) / 2;
  dl->PushClipRect(p, b, true);
  paint::icon(dl, icon, 16, text_colour, ImVec2(x, p.y + 12));
  paint::text(dl, label, 14, text_colour, ImVec2(x + 22, p.y + 20), paint::VAlign::Centre);
  dl->PopClipRect();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked && enabled;
}

// The angle comes from ImGui's clock, so the arc moves on only when a new frame is drawn. At 6
// radians per second one turn takes about a second, and 4.2 radians leave roughly a third of the
// circle open.
void spinner(ImDrawList* dl, ImVec2 centre, float radius, Rgba colour) {
  const float t = float(ImGui::GetTime());
  const float start = t * 6.0f;
  dl->PathArcTo(centre, radius, start, start + 4.2f, 24);
  dl->PathStroke(ui::u32(colour), 0, 2);
}

}  // namespace

// Draws the card from top to bottom in the column that expired_card_column returns. A click is
// reported through choice, which is left alone in other frames, so the caller has to preset a
// value that is neither 0 nor 1 to notice one.
void expired_link_view(const MeetColors& c, const ExpiredLink& link, uint8_t& choice, main::Frame* win_frame) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Rect col = expired_card_column({origin.x, origin.y, origin.x + avail.x, origin.y + avail.y});
  ImGui::SetCursorScreenPos(ImVec2(col.x0, col.y0));
  ui::FrameStyle fs;
  fs.fill = c.panel;
  fs.stroke = c.outline;
  fs.radius = 16;
  fs.margin = {20, 20, 18, 18};
  fs.min_width = col.w() - 40;
  // Keeps the short button ids apart from equal ids elsewhere in the window. The pops at the end
  // run in reverse order of these pushes.
  ImGui::PushID("expired_link");
  ImGui::BeginGroup();
  // ImGui expects the wrap position relative to the window, while the column is in screen
  // coordinates, so the window position is subtracted.
  ImGui::PushTextWrapPos(col.x1 - 20 - ImGui::GetWindowPos().x);
  {
    // The inner block ends this scope before the wrap position and the group are closed.
    ui::FrameScope frame(fs);
    // Heading row.
    const ImVec2 bp = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(30, 30));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(bp, ImVec2(bp.x + 30, bp.y + 30), ui::u32(scaled(c.accent, 0.16f)), 9);
    paint::icon(dl, "link", 16, c.accent, ImVec2(bp.x + 7, bp.y + 7));
    ImGui::SameLine(0, 4);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
    paint::label(i18n::tr_literal("Dieser Meeting-Link ist abgelaufen"), 17, c.text);
    ui::space(10);
    paint::wrapped_label(link.own_meeting ? i18n::tr_literal("Du hast dieses Meeting angelegt. Du kannst es wieder öffnen - "
                                                          "der alte Link gilt dann wieder.")
                                       : i18n::tr_literal("Das Meeting ist beendet. Bitte den Organisator um einen "
                                                          "neuen Link."),
                      13, c.secondary);
    // Trimmed before the test, so a title of nothing but spaces produces no line.
    const std::string title = clean_utf8(base::trim_unicode(link.title));
    if (!title.empty()) {
      ui::space(4);
      paint::wrapped_label(i18n::tr_fmt("Meeting {}", title), 12, c.secondary);
    }
    if (!link.status.empty()) {
      ui::space(6);
      paint::wrapped_label(clean_utf8(link.status), 12, c.danger);
    }
    ui::space(14);
    const float row = std::max(col.w() - 40, 0.0f);
    float back_w = row;
    if (link.own_meeting) {
      // With a column of 460 the row is 420, this button gets (420 - 10) * 0.6 = 246 and the back
      // button the remaining 164. While reopening, the spinner takes 20 more and leaves 144.
      const float reopen_w = std::max((row - 10) * 0.6f, 1.0f);
      const std::string label(link.reopening ? i18n::tr_literal("Verbinde …")
                                             : i18n::tr_literal("Meeting wieder öffnen"));
      // Disabled while reopening, so a second click cannot request it again.
      if (wide_button("reopen", "enter", label, c.accent, std::nullopt, c.on_accent, reopen_w, !link.reopening))
        choice = 1;
      float used = reopen_w;
      if (link.reopening) {
        ImGui::SameLine(0, 4);
        const ImVec2 sp = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(16, 40));
        spinner(ImGui::GetWindowDrawList(), ImVec2(sp.x + 8, sp.y + 20), 7, c.accent);
        used += 20;
        // Without this request the spinner would stand still until something else caused a frame.
        if (win_frame) win_frame->request_repaint_after(std::chrono::milliseconds(60), base::system_clock()->now());
      }
      ImGui::SameLine(0, 10);
      back_w = std::max(row - used - 10, 1.0f);
    }
    if (wide_button("back", "back", i18n::tr_literal("Zurück"), c.control_fill, c.outline, c.text, back_w, true))
      choice = 0;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  ImGui::PopID();
}

// Packs the arguments into an ExpiredLink and draws the same card. The meeting id takes the place
// of the title, and any status other than 1 gives the text for people who cannot reopen the
// meeting.
void ended_view(const MeetColors& c, uint8_t status, std::string_view meeting_id, std::string_view error, bool busy,
                uint8_t& choice, main::Frame* frame) {
  ExpiredLink link;
  link.own_meeting = status == 1;
  link.title = std::string(meeting_id);
  link.status = std::string(error);
  link.reopening = busy;
  expired_link_view(c, link, choice, frame);
}

}  // namespace meetwindow
