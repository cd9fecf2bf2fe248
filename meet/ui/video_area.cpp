// The central area: camera tiles in a grid or a strip, the shared screens, and the
// main share with zoom or, while controlling its sender, as the control surface.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "meet/ui/control_link.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/video_area.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

bool inside(ImVec2 p, Rect r) { return p.x >= r.x0 && p.x <= r.x1 && p.y >= r.y0 && p.y <= r.y1; }

void tooltip(std::string_view text) {
  // Refers to the item submitted last, so call it right after the button it explains.
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  paint::plain(text.data(), text.data() + text.size());
  ImGui::EndTooltip();
}

// One overlay-bar button at the running x; advances x by the width.
bool overlay_button(float& x, Rect bar, std::string_view label, float width, std::string_view tip, const MeetColors& c,
                    const char* id) {
  const ImVec2 a(x, bar.y0 + 3), b(x + width, bar.y1 - 3);
  ImGui::SetCursorScreenPos(a);
  // ImGui asserts on a button with a zero side, hence the minimum of 1 px in both directions.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(width, 1.0f), std::max(b.y - a.y, 1.0f)));
  note_button(std::string("overlay:") + id);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  if (ImGui::IsItemHovered()) {
    dl->AddRectFilled(a, b, ui::u32(c.control_fill), 7);
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  tooltip(tip);
  paint::text_centred(dl, label, 12, c.text, ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2));
  // Moves on whether or not the button was clicked, so the order of the calls alone fixes the
  // positions in the bar.
  x += width;
  return clicked;
}

// Rounded to whole percent: 1.25 gives "125 %".
std::string zoom_percent(float zoom) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f %%", double(zoom) * 100);
  return buf;
}

std::string_view focus_mode_label(uint8_t mode, bool pointer_known) {
  switch (mode) {
    case 0: return i18n::tr_literal("eigene Maus");
    // Mode 1 can be selected without the sharer's pointer arriving; the label then says so.
    case 1: return pointer_known ? std::string_view("Maus des Teilers") : i18n::tr_literal("Maus des Teilers (kommt nicht an)");
    default: return "fest";
  }
}

// Label and tooltip of the sharp button.
std::pair<std::string_view, std::string_view> sharp_button_text(bool capable, bool requested,
                                                                std::optional<Rect> region) {
  // The checks build on each other: a sender that cannot crop comes first, then a crop not asked
  // for. After that, a region narrower than 0.95 of the picture counts as the crop having arrived,
  // and anything else as still on its way.
  if (!capable)
    return {"unscharf", i18n::tr_literal("Der Sender ist ein älterer Stand und kann keinen Ausschnitt liefern - "
                                         "vergrößert wird nur gerechnet.")};
  if (!requested)
    return {i18n::tr_literal("nur vergrößert"),
            i18n::tr_literal("Klicken: den Sender bitten, diesen Ausschnitt scharf zu schicken")};
  if (region && region->w() < 0.95f)
    return {i18n::tr_literal("scharf"),
            i18n::tr_literal("Der Sender schickt genau diesen Ausschnitt - echte Bildpunkte. Klicken zum Abschalten.")};
  return {i18n::tr_literal("scharf (kommt)"), i18n::tr_literal("Angefragt - der Sender stellt gerade um")};
}

// Draws the main share in one of two ways. While its sender is being controlled, the picture is an
// input surface without zoom or overlay bar. Otherwise wheel, pointer and drag choose a zoom and a
// focus, from which the visible part is cut.
void share_view(Rect r, const VideoTile& tile, const TextureRef& pic, const MeetView& view, MeetWindowState& s,
                const MeetColors& c, const FrameInput& in) {
  const bool control_mode = view.control && view.control->number == tile.id && !tile.own;
  if (control_mode) {
    // Control works on the whole picture, so a zoom set earlier is dropped; after control ends the
    // view starts again at 1.
    s.zoom = 1;
    s.focus = {0.5f, 0.5f};
    draw_tile(r, tile, pic, c);
    // Records that the control surface was drawn this frame and where, in the shared window state.
    s.control_view_drawn = true;
    s.control_rect = r;
    if (pic) {
      // The flag keeps the hover test true while an item is held active, so a drag begun on the
      // picture is not cut off by it.
      const bool over = inside(ImGui::GetIO().MousePos, r) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
      control_picture_input(s, in, r, picture_aspect(pic->width, pic->height), view.region, over);
      if (over) ImGui::SetMouseCursor(ImGuiMouseCursor_Arrow);
    }
    // The frame turns to the danger colour while the keyboard is captured.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1),
                                        ui::u32(keyboard_captured(s) ? c.danger : c.warning), 14, 0, 2.5f);
    return;
  }
  const ImGuiIO& io = ImGui::GetIO();
  const bool hovered_window = ImGui::IsWindowHovered();
  const bool pointer_in = hovered_window && inside(io.MousePos, r);
  s.zoom = clamp_zoom(s.zoom);
  if (pointer_in) s.zoom = wheel_zoom(s.zoom, io.MouseWheel * 50);
  // Without a reported region the received picture is taken to cover the whole screen, 0 to 1 on
  // both axes.
  const Rect region = view.region.value_or(Rect{0, 0, 1, 1});
  if (s.zoom > 1) {
    if (s.focus_mode == 1 && view.pointer) {
      // clamp lets NaN through, so a non-finite coordinate is replaced by the middle first.
      s.focus = {std::clamp(std::isfinite(view.pointer->x) ? view.pointer->x : 0.5f, 0.0f, 1.0f),
                 std::clamp(std::isfinite(view.pointer->y) ? view.pointer->y : 0.5f, 0.0f, 1.0f)};
    } else if (s.focus_mode == 0 && pointer_in) {
      const float fx = std::clamp((io.MousePos.x - r.x0) / std::max(r.w(), 1.0f), 0.0f, 1.0f);
      const float fy = std::clamp((io.MousePos.y - r.y0) / std::max(r.h(), 1.0f), 0.0f, 1.0f);
      // Turns a position within the picture into one on the whole screen. With a region from 0.5
      // to 1, a pointer a quarter of the way across gives 0.25 * 0.5 + 0.5 = 0.625.
      s.focus = {fx * region.w() + region.x0, fy * region.h() + region.y0};
    }
  }
  // Computed before the drag and the overlay buttons below are handled, so their changes to zoom
  // or focus reach the picture on the next frame.
  s.visible = visible_span(s.zoom, s.focus);
  const auto crop = share_crop(s.visible, view.region, s.zoom);
  const Response resp = draw_tile(r, tile, pic, c, crop);
  // Half the visible span, so 2u is the whole of it. At zoom 2 and a width of 800, a drag of 80 px
  // to the right moves the focus left by 0.5 * 80 / 800 = 0.05, and the picture follows the hand.
  const float u = 0.5f / s.zoom;
  if (s.zoom > 1 && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0)) {
    const ImVec2 m = io.MouseDelta;
    if (m.x != 0 || m.y != 0) {
      // Switches to the fixed mode, as modes 0 and 1 could overwrite the dragged focus on the next
      // frame.
      s.focus_mode = 2;
      s.focus.x = std::clamp(s.focus.x - 2 * u * m.x / std::max(r.w(), 1.0f), 0.0f, 1.0f);
      s.focus.y = std::clamp(s.focus.y - 2 * u * m.y / std::max(r.h(), 1.0f), 0.0f, 1.0f);
    }
  }
  if (resp.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
    s.zoom = 1;
    s.focus_mode = 0;
    s.focus = {0.5f, 0.5f};
  }
  if (pointer_in && s.zoom > 1) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  // Overlay bar.
  if (r.w() < 260 || r.h() < 120) return;
  const std::string_view mode = focus_mode_label(s.focus_mode, view.pointer.has_value());
  const float mode_chars = float(char_count(mode));
  const auto [sharp_label, sharp_tip] = sharp_button_text(view.crop_capable, s.sharp_requested, view.region);
  // Estimated at 6.4 px per character of the mode label, plus 172 when zoom shows two more
  // buttons. An 11-character label gives 70.4 + 144 = 214.4. The cap leaves 10 px free at both
  // sides of the picture.
  const float bar_w = std::min(6.4f * mode_chars + 144 + (s.zoom > 1 ? 172.0f : 0.0f), r.w() - 20);
  const Rect bar{r.x1 - 10 - bar_w, r.y0 + 10, r.x1 - 10, r.y0 + 38};
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(bar.x0, bar.y0), ImVec2(bar.x1, bar.y1),
                    c.dark ? IM_COL32(0, 0, 0, 185) : IM_COL32(255, 255, 255, 215), 9);
  dl->AddRect(ImVec2(bar.x0, bar.y0), ImVec2(bar.x1, bar.y1), ui::u32(c.outline), 9, 0, 1);
  // Cuts off what exceeds the estimated width, for instance when a click on plus brings in the two
  // zoom buttons after bar_w was fixed.
  dl->PushClipRect(ImVec2(bar.x0, bar.y0), ImVec2(bar.x1, bar.y1), true);
  ImGui::PushID("overlay");
  float x = bar.x0 + 5;
  if (overlay_button(x, bar, "−", 26, i18n::tr_literal("Kleiner (Mausrad geht auch)"), c, "minus"))
    s.zoom = zoom_out(s.zoom);
  overlay_button(x, bar, zoom_percent(s.zoom), 50, "Vergroesserung", c, "percent");
  if (overlay_button(x, bar, "+", 26, i18n::tr_literal("Größer (Mausrad geht auch)"), c, "plus")) s.zoom = zoom_in(s.zoom);
  x += 6;
  if (overlay_button(x, bar, mode, 6.4f * mode_chars + 14,
                     i18n::tr_literal("Woran hängt der Ausschnitt? Klicken zum Umschalten."), c, "mode"))
    s.focus_mode = uint8_t((s.focus_mode + 1) % 3);
  if (s.zoom > 1) {
    // The button is evaluated first so that it is drawn, with its explaining tooltip, for a sender
    // that cannot crop; the click then has no effect.
    if (overlay_button(x, bar, sharp_label, 6.4f * float(char_count(sharp_label)) + 14, sharp_tip, c, "sharp") &&
        view.crop_capable)
      s.sharp_requested = !s.sharp_requested;
    if (overlay_button(x, bar, i18n::tr_literal("ganz"), 50, i18n::tr_literal("Zurück auf das ganze Bild"), c, "whole")) {
      s.zoom = 1;
      s.focus_mode = 0;
      s.focus = {0.5f, 0.5f};
    }
  }
  ImGui::PopID();
  dl->PopClipRect();
}

}  // namespace

void video_area(const MeetView& view, MeetWindowState& s, const MeetPictures& pics, const MeetColors& c,
                const FrameInput& in) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const Rect area{p.x, p.y, p.x + avail.x, p.y + avail.y};
  // Too small to lay anything out; the return comes before the clip rectangle is pushed, so there
  // is nothing to undo.
  if (area.w() < 40 || area.h() < 40) return;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PushClipRect(ImVec2(area.x0, area.y0), ImVec2(area.x1, area.y1), true);
  std::vector<VideoTile> cams;
  cams.reserve(view.tiles.size());
  for (const auto& t : view.tiles) cams.push_back(camera_tile(t));
  std::vector<VideoTile> screens;
  for (const auto& sh : view.shares) {
    // A share is one's own if a tile with the same number is marked as self.
    bool own = false;
    for (const auto& t : view.tiles) own |= t.number == sh.number && t.is_self;
    screens.push_back(screen_tile(sh, own));
  }
  if (screens.empty()) {
    // With no share left the large view ends, so the next share opens in the normal layout.
    s.full_size = false;
    if (cams.empty()) {
      paint::text_centred(dl, i18n::tr_literal("Noch niemand im Raum."), 14, c.secondary,
                          ImVec2((area.x0 + area.x1) / 2, (area.y0 + area.y1) / 2));
    } else {
      const auto rects = grid_layout(area, cams.size());
      for (size_t i = 0; i < rects.size(); ++i) {
        // Tiles far outside the area (a grid of minimum-size tiles overflowing) are skipped.
        if (rects[i].y0 > area.y1 || rects[i].y1 < area.y0) continue;
        // The index gives each tile its own ID scope, so tiles do not share interaction state.
        ImGui::PushID(static_cast<int>(i));
        draw_tile(rects[i], cams[i], tile_picture(cams[i], pics), c);
        ImGui::PopID();
      }
    }
    dl->PopClipRect();
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(avail);
    return;
  }
  // The size stands for "not found yet". The controlled sender's share comes first, then the first
  // share that is not one's own, and finally index 0. With one's own share at 0 and another at 1,
  // the main one is 1.
  size_t main_index = screens.size();
  if (view.control)
    for (size_t i = 0; i < screens.size() && main_index == screens.size(); ++i)
      if (screens[i].id == view.control->number && !screens[i].own) main_index = i;
  for (size_t i = 0; i < screens.size() && main_index == screens.size(); ++i)
    if (!screens[i].own) main_index = i;
  if (main_index == screens.size()) main_index = 0;

  auto fitted = [&](Rect box, const TextureRef& pic) {
    // Shrinks the box to the picture's shape, so pointer positions in share_view relate to the
    // picture and not to empty borders. Without a picture, or with a zero side, the full box is
    // kept and no ratio is computed.
    return pic && pic->width > 0 && pic->height > 0 ? fit(box, picture_aspect(pic->width, pic->height)) : box;
  };
  if (s.full_size) {
    const Rect box{area.x0 + 6, area.y0 + 6, area.x1 - 6, area.y1 - 6};
    const auto pic = tile_picture(screens[main_index], pics);
    share_view(fitted(box, pic), screens[main_index], pic, view, s, c, in);
  } else {
    const Rect inner{area.x0 + 10, area.y0 + 10, area.x1 - 10, area.y1 - 10};
    Rect share_region = inner;
    const auto strip = strip_layout(inner, cams.size(), s.share_layout, share_region);
    // Both lists are indexed with the same i, so strip_layout must not return more rectangles than
    // there are cameras.
    for (size_t i = 0; i < strip.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      draw_tile(strip[i], cams[i], tile_picture(cams[i], pics), c);
      ImGui::PopID();
    }
    const auto slots = share_slots(share_region, screens.size());
    for (size_t i = 0; i < slots.size(); ++i) {
      // A share without a slot is not drawn in this layout.
      if (!slots[i]) continue;
      const auto pic = tile_picture(screens[i], pics);
      // The offset keeps the shares' ids apart from those of the camera tiles, which count from 0
      // at the same level.
      ImGui::PushID(static_cast<int>(1000000 + i));
      if (i == main_index) share_view(fitted(*slots[i], pic), screens[i], pic, view, s, c, in);
      else draw_tile(fitted(*slots[i], pic), screens[i], pic, c);
      ImGui::PopID();
    }
  }
  dl->PopClipRect();
  // Drawing moved the cursor; the dummy from the starting point claims the whole area as one item
  // for the surrounding layout.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(avail);
}

}  // namespace meetwindow
