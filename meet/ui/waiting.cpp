/*
 * Draws one frame of the waiting screen and reports whether Cancel was pressed in it.
 * waiting_screen opens the screen, sizes the card from the space left and runs waiting_body inside
 * its frame; the body starts with waiting_header and hands the button's result back up. No state
 * is kept here: the dots are positioned from the toolkit's clock, so the requested repaint is what
 * keeps them moving.
 */
#include "meet/ui/waiting.hpp"

#include <imgui.h>

#include "app/i18n.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/strip.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

using namespace std::chrono_literals;

void waiting_header(const MeetTheme& theme, std::string_view title) {
  accent_icon_box(theme, "user", 30, 9, 16);
  ImGui::SameLine(0, 4);
  // Another participant's text: held to a length a card can show.
  std::string shown = shorten(trim_space(title), kShownTitleChars);
  if (shown.empty()) shown = i18n::tr_literal("Bitte kurz warten");
  // The measured line height centres the title against the 30-unit icon box: a height of 20 moves
  // it down by 5.
  float h = ui::text_size("Ag", 17, ui::Family::Head).y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (30 - h) / 2);
  ImGui::PushTextWrapPos(0);
  ui::label(shown, 17, theme.palette.text, ui::Family::Head);
  ImGui::PopTextWrapPos();
}

bool waiting_body(const MeetTheme& theme, std::string_view title, std::string_view message) {
  const auto& p = theme.palette;
  waiting_header(theme, title);
  ui::space(14);
  float w = ImGui::GetContentRegionAvail().x;
  // Reserves a 20-high strip in the layout; the dots go straight to the draw list around its
  // middle.
  ImGui::Dummy(ImVec2(w, 20));
  ImVec2 a = ImGui::GetItemRectMin();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  for (const Dot& d : waiting_dots(ImGui::GetTime()))
    dl->AddCircleFilled(ImVec2(a.x + d.dx, a.y + 10 - d.rise), 3.5f, draw_colour(times(p.accent, d.factor)), 16);
  ui::space(10);
  std::string m = shorten(trim_space(message), kShownMessageChars);
  if (m.empty()) m = i18n::tr_literal("Der Gastgeber lässt dich gleich herein.");
  ui::wrapped_label(m, 13, p.text_muted);
  ui::space(14);
  // The button is invisible and painted afterwards. Its rectangle must be read before another item
  // is submitted.
  bool pressed = ImGui::InvisibleButton("##wait_cancel", ImVec2(ImGui::GetContentRegionAvail().x, 40));
  ImVec2 b0 = ImGui::GetItemRectMin(), b1 = ImGui::GetItemRectMax();
  dl->AddRectFilled(b0, b1, draw_colour(p.faint), 11);
  dl->AddRect(b0, b1, draw_colour(p.border), 11, 0, 1.0f);
  std::string_view label = i18n::tr_literal("Abbrechen");
  ImVec2 ts = ui::text_size(label, 14);
  // Icon 16, gap 6 and text are centred as one block. In a button from 0 to 300 with text 60 wide,
  // x is 109, the icon's centre 117 and the text runs from 131 to 191.
  float total = 16 + 6 + ts.x, x = (b0.x + b1.x) / 2 - total / 2, mid = (b0.y + b1.y) / 2;
  draw_icon(dl, "back", 16, p.text, ImVec2(x + 8, mid));
  draw_text(dl, ImVec2(x + 22, mid - ts.y / 2), label, 14, p.text);
  ui::hand_cursor_on_hover();
  ui::note_item("meet.waiting.cancel");
  return pressed;
}

}  // namespace

uint8_t waiting_screen(const RepaintFn& repaint, std::string_view title, std::string_view message) {
  MeetTheme theme = MeetTheme::current();
  if (repaint) repaint(20ms);
  begin_screen("meet_waiting", theme);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  ui::FrameStyle fs = screen_card(theme, avail.x, waiting_card_width(avail.x), waiting_top_space(avail.y));
  bool pressed = false;
  {
    ui::FrameScope frame(fs);
    pressed = waiting_body(theme, title, message);
  }
  ui::note_item("meet.waiting.card");
  ui::end_panel();
  return pressed ? 1 : 0;
}

}  // namespace meetwindow
