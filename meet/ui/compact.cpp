/*
 * Draws the small meeting window and turns its clicks into actions for the caller. The cards and
 * tiles are picked from the view first; then the window is filled from the bottom up: the button
 * bar, the cards directly above it, and the tiles in the height that remains. The functions that
 * pick cards, tiles and colours draw nothing and depend only on their arguments. The one value
 * that outlasts a frame is the caller's show_yourself flag, which the eye button flips in place.
 */
#include "meet/ui/compact.hpp"

#include <imgui.h>

#include "app/i18n.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/theme_widgets.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

// Each source fills the places the earlier ones left free. Two control requests and two waiting
// people give both requests and the first person, and no chat card.
std::vector<NoticeCard> compact_cards(const MeetView& in) {
  std::vector<NoticeCard> cards;
  for (const auto& r : in.control_requests) {
    if (cards.size() >= 3) return cards;
    cards.push_back({i18n::tr_fmt("{} möchte steuern", shorten(r.name, 18)), act::AnswerControl{r.number, true},
                     act::AnswerControl{r.number, false}});
  }
  for (const auto& p : in.waiting) {
    if (cards.size() >= 3) return cards;
    cards.push_back({i18n::tr_fmt("{} wartet vor der Tür", shorten(p.name, 16)), act::Admit{p.number},
                     act::Deny{p.number}});
  }
  if (cards.size() < 3 && in.unread != 0) {
    // Walks back from the newest line and stops at the first one the user didn't write. The test
    // runs before the decrement, so an empty chat ends the loop without the index wrapping round.
    for (size_t i = in.chat.size(); i-- > 0;) {
      const ChatLine& line = in.chat[i];
      if (line.own) continue;
      // A chat card carries no actions, and request_card therefore draws it without buttons.
      cards.push_back({shorten(line.sender, 12) + ": " + shorten(line.text, 26), std::nullopt, std::nullopt});
      break;
    }
  }
  return cards;
}

std::vector<MeetTile> compact_tiles(const MeetView& in, bool show_yourself) {
  std::vector<MeetTile> out;
  // Points into the input's tiles, which stay unchanged during the call. If several tiles are
  // marked as the user's own, the first one counts and none of the others is shown.
  const MeetTile* own = nullptr;
  for (const auto& t : in.tiles) {
    if (t.is_self) {
      if (!own) own = &t;
    } else {
      out.push_back(t);
    }
  }
  if (show_yourself && own) {
    out.push_back(*own);
    // Renames the copy in the result; the tile in the view keeps its name.
    out.back().name = std::string(i18n::tr_literal("Du"));
  }
  return out;
}

Rgba compact_button_fill(const MeetTheme& theme, bool leave, bool off, bool hovered) {
  // Leave takes precedence over off. Hovering scales the colour already chosen, so a hovered
  // button that is off ends at about 0.9 x 1.25 = 1.125 times the faint colour.
  Rgba fill = leave ? theme.danger : off ? times_opaque(theme.palette.faint, 0.9f) : theme.palette.faint;
  return hovered ? times_opaque(fill, 1.25f) : fill;
}

Rgba compact_button_icon(const MeetTheme& theme, bool leave, bool off) {
  if (leave) return {0xFF, 0xFF, 0xFF, 0xFF};
  return off ? theme.danger : theme.palette.text;
}

namespace {

// One 26 x 26 bar button; true when pressed.
bool bar_button(const MeetTheme& theme, const char* id, ImVec2 min, std::string_view icon, std::string_view tip,
                bool off, bool leave) {
  // The invisible button takes the clicks, and the circle and icon are painted over its area.
  // Painting adds no item, so the hover text, the cursor and the noted name still refer to this
  // button.
  ImGui::SetCursorScreenPos(min);
  bool pressed = ImGui::InvisibleButton(id, ImVec2(26, 26));
  bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c(min.x + 13, min.y + 13);
  dl->AddCircleFilled(c, 13, draw_colour(compact_button_fill(theme, leave, off, hovered)), 32);
  draw_icon(dl, icon, 15.08f, compact_button_icon(theme, leave, off), c);
  hover_text(tip);
  ui::hand_cursor_on_hover();
  // Skips the two leading # signs, so "##mic" is noted as "meet.compact.mic"; an id without such a
  // prefix would lose its first two letters.
  ui::note_item(std::string("meet.compact.") + (id + 2));
  return pressed;
}

void request_card(const MeetTheme& theme, const MeetColors& colours, const NoticeCard& card, size_t index,
               float column_w, MeetActions& actions) {
  // The buttons on each card use the same ids, "allow" and "decline"; the index keeps the cards
  // apart.
  ImGui::PushID(int(index));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, 3));
  ui::FrameStyle fs;
  fs.fill = theme.palette.faint;
  fs.stroke = theme.palette.accent;
  fs.radius = 9;
  fs.margin = {7, 7, 4, 4};
  fs.min_width = column_w;
  {
    // The inner block closes the frame before the style and the id are popped.
    ui::FrameScope frame(fs);
    // 14 is the sum of the two 7 px margins, so the text wraps inside the frame.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column_w - 14);
    ui::label(card.text, 10.5f, theme.palette.text);
    ImGui::PopTextWrapPos();
    if (card.allow) {
      if (small_button(colours, i18n::tr_literal("Erlauben"), true, "allow").clicked) actions.push_back(*card.allow);
      ui::note_item("meet.compact.allow" + std::to_string(index));
      ImGui::SameLine();
      // The decline button appears whenever there is something to allow; without a decline action
      // a press does nothing.
      if (small_button(colours, i18n::tr_literal("Ablehnen"), false, "decline").clicked && card.decline)
        actions.push_back(*card.decline);
      ui::note_item("meet.compact.decline" + std::to_string(index));
    }
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
}

}  // namespace

MeetActions compact_window(const MeetView& in, const MeetPictures& pictures, bool& show_yourself) {
  MeetTheme theme = MeetTheme::current();
  MeetColors colours = colors_for(theme);
  MeetActions actions;
  const auto& p = theme.palette;
  // Chosen before the buttons: a press of the eye button shows from the next frame on.
  std::vector<MeetTile> tiles = compact_tiles(in, show_yourself);
  std::vector<NoticeCard> cards = compact_cards(in);

  begin_screen("meet_compact", theme);
  ImVec2 r0 = ImGui::GetWindowPos();
  ImVec2 size = ImGui::GetWindowSize();
  Rect R{r0.x, r0.y, r0.x + size.x, r0.y + size.y};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  float bar_top = R.y1 - 34;
  dl->AddRectFilled(ImVec2(R.x0, bar_top), ImVec2(R.x1, R.y1), draw_colour(p.panel));

  float cx = (R.x0 + R.x1) / 2;
  float by = bar_top + (34 - 26) / 2.0f;
  // Four buttons of 26 with gaps of 8 take 4 x 26 + 3 x 8 = 128 px, so the row starts 64 left of
  // the centre and advances by 34.
  auto at = [&](int i) { return ImVec2(cx - 64 + 34.0f * float(i), by); };
  if (bar_button(theme, "##mic", at(0), in.mic_muted ? "mic-off" : "mic",
                 in.mic_muted ? i18n::tr_literal("Stummschaltung aufheben") : i18n::tr_literal("Stummschalten"),
                 in.mic_muted, false))
    actions.emplace_back(act::SetMuted{!in.mic_muted});
  if (bar_button(theme, "##cam", at(1), in.camera_on ? "cam" : "cam-off",
                 in.camera_on ? i18n::tr_literal("Kamera aus") : i18n::tr_literal("Kamera an"), !in.camera_on, false))
    actions.emplace_back(act::SetCamera{!in.camera_on});
  if (bar_button(theme, "##eye", at(2), show_yourself ? "eye" : "eye-off",
                 show_yourself ? i18n::tr_literal("Dich hier ausblenden") : i18n::tr_literal("Dich hier einblenden"),
                 !show_yourself, false))
    show_yourself = !show_yourself;
  if (bar_button(theme, "##leave", at(3), "leave", i18n::tr_literal("Meeting verlassen"), false, true))
    actions.emplace_back(act::Leave{});

  // Lower edge of the tile area: the top of the bar, or the top of the cards when there are any.
  float limit = bar_top;
  if (!cards.empty()) {
    float n = compact_cards_height(cards.size());
    limit = bar_top - n;
    float column_w = (R.x1 - 6) - (R.x0 + 6);
    ImGui::SetCursorScreenPos(ImVec2(R.x0 + 6, bar_top - n));
    ImGui::BeginGroup();
    for (size_t i = 0; i < cards.size(); ++i) request_card(theme, colours, cards[i], i, column_w, actions);
    ImGui::EndGroup();
  }

  if (tiles.empty()) {
    std::string_view t = i18n::tr_literal("Niemand sonst da");
    ImVec2 ts = ui::text_size(t, 12);
    draw_text(dl, ImVec2((R.x0 + R.x1) / 2 - ts.x / 2, (R.y0 + limit) / 2 - ts.y / 2), t, 12, p.text_muted);
  } else {
    auto rects = compact_tile_rects(R.x0, R.x1, R.y0, limit, tiles.size());
    // One rectangle was requested per tile, and both lists share the index, so the layout must not
    // return more rectangles than there are tiles.
    for (size_t k = 0; k < rects.size(); ++k) {
      ImGui::PushID(int(k));
      ImGui::SetCursorScreenPos(ImVec2(rects[k].x0, rects[k].y0));
      draw_tile(rects[k], tiles[k], tile_picture(tiles[k], pictures), colours);
      ImGui::PopID();
    }
  }
  ui::end_panel();
  return actions;
}

}  // namespace meetwindow
