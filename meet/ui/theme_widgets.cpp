/*
 * Draws the meeting's small widgets straight into ImGui draw lists. A widget first submits an
 * invisible button or a dummy, which reserves the space and takes the input, then reads that
 * item's rectangle and hover state and paints over it with the colours chosen for that state.
 * Tooltip and cursor calls come last and refer to the same item, so no other ImGui item may be
 * submitted in between.
 */
#include "meet/ui/theme_widgets.hpp"

#include <algorithm>
#include <string>

#include "meet/ui/paint.hpp"
#include "meet/ui/text_measure.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

MeetColors colors_for(const MeetTheme& theme) {
  MeetColors c = meet_colors(theme.palette);
  // These replace values that meet_colors derived from the palette, so they have to follow that
  // call.
  c.warning = theme.warn;
  c.danger = theme.danger;
  c.card_fill = theme.backdrop;
  return c;
}

ImU32 draw_colour(Rgba c) { return ui::u32(c); }

void draw_text(ImDrawList* list, ImVec2 pos, std::string_view text, float points, Rgba colour, bool strong) {
  if (!strong) return paint::text(list, text, points, colour, pos);
  ImFont* f = ui::font_for(ui::Family::Head, points);
  // AddText takes a pixel size and does not apply the global font scale itself, so the strong path
  // multiplies it in.
  float px = points * ImGui::GetIO().FontGlobalScale;
  list->AddText(f, px, pos, draw_colour(colour), text.data(), text.data() + text.size());
}

void draw_icon(ImDrawList* list, std::string_view icon, float size, Rgba tint, ImVec2 centre) {
  paint_image(widgets::icon(icon, size, tint), list,
              Rect{centre.x - size / 2, centre.y - size / 2, centre.x + size / 2, centre.y + size / 2});
}

void begin_screen(const char* id, const MeetTheme& theme) {
  ui::begin_frame_layout();
  ui::PanelStyle ps;
  ps.fill = theme.palette.background;
  ui::begin_central_panel(id, ps);
}

ui::FrameStyle screen_card(const MeetTheme& theme, float available_width, float w, float top) {
  ui::space(top);
  // A card of 500 in a width of 800 moves right by 150; one wider than the space stays at the left
  // edge instead of moving off it.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (available_width - w) / 2));
  ui::FrameStyle fs;
  fs.fill = theme.palette.panel;
  fs.stroke = theme.palette.border;
  fs.radius = 16;
  fs.margin = {20, 20, 18, 18};
  fs.min_width = w;
  return fs;
}

void accent_icon_box(const MeetTheme& theme, std::string_view icon, float side, float radius, float icon_size) {
  ImGui::Dummy(ImVec2(side, side));
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, draw_colour(times(theme.palette.accent, 0.16f)), radius);
  draw_icon(dl, icon, icon_size, theme.palette.accent, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2));
}

void hover_text(std::string_view text) {
  // The explicit length is needed because a string_view need not end in a zero byte.
  if (!text.empty() && ImGui::IsItemHovered()) ImGui::SetTooltip("%.*s", int(text.size()), text.data());
}

namespace {

// Reads ImGui's last item, so it must run directly after the button or dummy it describes.
Response response_of_last(bool clicked) {
  return Response{clicked, ImGui::IsItemHovered(), false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
}

}  // namespace

Response round_button(const MeetTheme& theme, std::string_view id, std::string_view icon, std::string_view tooltip,
                      Look look, std::optional<uint32_t> badge) {
  // The inner label is the same for all round buttons; the pushed id is what keeps their click
  // states apart.
  ImGui::PushID(id.data(), id.data() + id.size());
  bool pressed = ImGui::InvisibleButton("##round", ImVec2(30, 30));
  ImGui::PopID();
  // An icon's label is its tooltip.
  if (!tooltip.empty()) ui::note_item(tooltip);
  Response r = response_of_last(pressed);
  ButtonColours c = round_button_colours(theme, look, r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, draw_colour(c.fill), 9);
  dl->AddRect(r.min, r.max, draw_colour(c.border), 9, 0, 1.0f);
  draw_icon(dl, icon, 17, c.icon, ImVec2((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2));
  if (badge && *badge != 0) {
    ui::note_item("meet.badge");
    std::string t = badge_text(*badge);
    // For a button from (100, 50) to (130, 80) the centre is (125, 55), and the radius of 7 takes
    // the disc up to y = 48.
    ImVec2 centre(r.max.x - 5, r.min.y + 5);
    // The disc reaches 2 px over the button's top, past the clip of the row it sits in.
    dl->PushClipRect(ImVec2(centre.x - 8, centre.y - 8), ImVec2(centre.x + 8, centre.y + 8), false);
    dl->AddCircleFilled(centre, 7, draw_colour(theme.danger));
    ImVec2 ts = ui::text_size(t, 9);
    draw_text(dl, ImVec2(centre.x - ts.x / 2, centre.y - ts.y / 2), t, 9, kBadgeText);
    dl->PopClipRect();
  }
  hover_text(tooltip);
  ui::hand_cursor_on_hover();
  return r;
}

Response pill(const MeetTheme& theme, std::string_view id, std::optional<std::string_view> icon, std::string_view text,
              Tone tone, bool clickable, std::string_view tooltip) {
  float w = pill_width(toolkit_measure(), icon.has_value(), text);
  bool pressed = false;
  if (clickable) {
    ImGui::PushID(id.data(), id.data() + id.size());
    pressed = ImGui::InvisibleButton("##pill", ImVec2(w, 25));
    ImGui::PopID();
  } else {
    // A dummy takes no clicks but still reports hover, so a plain label can show its tooltip.
    ImGui::Dummy(ImVec2(w, 25));
  }
  Response r = response_of_last(pressed);
  PillColours c = pill_colours(theme, tone, clickable, r.hovered);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.min, r.max, draw_colour(c.fill), 13);
  dl->AddRect(r.min, r.max, draw_colour(c.border), 13, 0, 1.0f);
  float mid = (r.min.y + r.max.y) / 2;
  // The icon starts 11 px in and is 14 wide, hence its centre at 11 + 7; the text follows at 31,
  // which leaves a gap of 6.
  if (icon) draw_icon(dl, *icon, 14, c.text, ImVec2(r.min.x + 11 + 7, mid));
  ImVec2 ts = ui::text_size(text, 12);
  draw_text(dl, ImVec2(r.min.x + (icon ? 31 : 11), mid - ts.y / 2), text, 12, c.text);
  hover_text(tooltip);
  if (clickable) ui::hand_cursor_on_hover();
  return r;
}

}  // namespace meetwindow
