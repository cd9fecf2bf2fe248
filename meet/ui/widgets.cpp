/*
 * Turns meeting data into colours and tiles, and paints the tiles and small controls the meeting
 * screens share. Most controls follow one pattern: submit a toolkit item, read its state and
 * rectangle at once, then paint over that rectangle through the draw list. A participant or share
 * first becomes a VideoTile, tile_picture looks up its texture, and draw_tile paints either that
 * picture or a placeholder. While a sink is set, tiles and buttons also leave their rectangles in
 * it, which has no effect on what is drawn.
 */
#include "meet/ui/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "meet/ui/paint.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {
// Not owned, and separate for each thread. The layout must outlive its time as the sink, so clear
// the pointer before the layout goes away.
thread_local MeetLayout* g_sink = nullptr;
}  // namespace

// Both sinks are switched together, so tiles, buttons and whatever paint records end up in the
// same layout.
void set_layout_sink(MeetLayout* sink) {
  g_sink = sink;
  paint::set_sink(sink);
}

// Reads the last item's rectangle, so call it directly after the item. The toolkit gets the id
// even without a sink; the size check bounds the list if a sink stays set for very long.
void note_button(std::string_view id) {
  ui::note_id(id);
  if (!g_sink || g_sink->buttons.size() > 100000) return;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  g_sink->buttons.emplace_back(std::string(id), Rect{a.x, a.y, b.x, b.y});
}

Rgba scaled(Rgba c, float f) { return ui::scale(c, f); }

// Most entries are copied from the palette. Warning, danger and the light card fill are fixed
// here, with the first two chosen to suit a dark or light background.
MeetColors meet_colors(const main::ThemePalette& p) {
  MeetColors c;
  c.dark = p.dark;
  c.window_bg = p.background;
  c.panel = p.panel;
  c.control_fill = p.faint;
  c.outline = p.border;
  c.accent = p.accent;
  c.on_accent = p.on_accent;
  c.green = p.green;
  c.secondary = p.text_muted;
  c.text = p.text;
  c.warning = p.dark ? Rgba{0xFB, 0xBF, 0x24, 255} : Rgba{0xB4, 0x53, 0x09, 255};
  c.danger = p.dark ? Rgba{0xF8, 0x71, 0x71, 255} : Rgba{0xDC, 0x26, 0x26, 255};
  if (p.dark) {
    // In the dark theme the card is the background at 62 percent, so a channel of 100 becomes 62.
    // Alpha is set to 255 separately and is not scaled.
    auto ch = [&](int i) { return uint8_t(std::min(255L, std::lround(p.background[i] * 0.62))); };
    c.card_fill = {ch(0), ch(1), ch(2), 255};
  } else {
    c.card_fill = {0xE8, 0xEC, 0xF4, 255};
  }
  return c;
}

MeetColors current_colors() { return meet_colors(main::theme_palette()); }

// A muted person is never marked as speaking, even if the source still says so. The own tile gets
// the translated "Du" instead of the name and is mirrored.
VideoTile camera_tile(const MeetTile& p) {
  VideoTile t;
  t.name = p.is_self ? std::string(i18n::tr_literal("Du")) : p.name;
  t.id = p.number;
  t.mic_off = p.muted;
  t.hand = p.hand;
  t.speaking = p.speaking && !p.muted;
  t.own = p.is_self;
  t.mirror = p.is_self;
  t.camera_off = p.camera_off;
  return t;
}

// mirror and camera_off keep their false defaults, so a shared screen is shown unmirrored and its
// picture lookup is not skipped.
VideoTile screen_tile(const ShareEntry& s, bool own) {
  VideoTile t;
  t.name = s.label;
  t.id = s.number;
  t.screen = true;
  t.own = own;
  return t;
}

// The order of the tests matters: an own shared screen has both flags set and must be found among
// the screens, not replaced by the own camera. A missing entry gives null, which draw_tile shows
// as the placeholder.
TextureRef tile_picture(const VideoTile& tile, const MeetPictures& pics) {
  if (tile.camera_off) return nullptr;
  if (tile.screen) {
    auto it = pics.screens.find(tile.id);
    return it == pics.screens.end() ? nullptr : it->second;
  }
  if (tile.own) return pics.own_camera;
  auto it = pics.cameras.find(tile.id);
  return it == pics.cameras.end() ? nullptr : it->second;
}

TextureRef tile_picture(const MeetTile& tile, const MeetPictures& pics) { return tile_picture(camera_tile(tile), pics); }

Response draw_tile(Rect r, const VideoTile& tile, const TextureRef& pic, const MeetColors& c, std::optional<Rect> crop) {
  Response resp;
  // The prefix keeps a camera and a screen with the same number apart as toolkit items.
  ImGui::PushID(tile.screen ? "screen" : "cam");
  // PushID takes an int, so the 64-bit id goes in as its low 31 bits and the bits above them:
  // 0x80000005 becomes 5 and 1.
  ImGui::PushID(static_cast<int>(tile.id & 0x7fffffff));
  ImGui::PushID(static_cast<int>(tile.id >> 31));
  ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
  // The toolkit does not accept an invisible button of size zero, so a collapsed tile still senses
  // one unit.
  ImVec2 size(std::max(r.w(), 1.0f), std::max(r.h(), 1.0f));
  // Overlay buttons drawn over the tile take the pointer first.
  resp.clicked = ImGui::InvisibleButton(
      "tile", size, int(ImGuiButtonFlags_MouseButtonLeft) | int(ImGuiButtonFlags_AllowItemOverlap));
  ImGui::SetItemAllowOverlap();
  resp.hovered = ImGui::IsItemHovered();
  resp.min = ImGui::GetItemRectMin();
  resp.max = ImGui::GetItemRectMax();
  ui::note_item(std::string(tile.screen ? "meet.screen." : "meet.tile.") + std::to_string(tile.id));
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopID();

  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a(r.x0, r.y0), b(r.x1, r.y1);
  // The avatar's rings reach past the tile: nothing drawn here leaves it. A tile outside
  // the current clip gets an empty clip inside it.
  const ImVec2 cmin = dl->GetClipRectMin(), cmax = dl->GetClipRectMax();
  // Intersects tile and clip by hand, keeping hi within the clip and lo at or before hi. With a
  // clip from 0 to 500 and a tile from 600 to 700, both become 500. The result replaces the
  // current clip, hence false in the push.
  const ImVec2 hi(std::max(std::min(b.x, cmax.x), cmin.x), std::max(std::min(b.y, cmax.y), cmin.y));
  const ImVec2 lo(std::min(std::max(a.x, cmin.x), hi.x), std::min(std::max(a.y, cmin.y), hi.y));
  dl->PushClipRect(lo, hi, false);
  dl->AddRectFilled(a, b, ui::u32(c.card_fill), 14);
  DrawnTile* drawn = nullptr;
  if (g_sink) {
    // The entry starts without an image, which is how a placeholder tile stays recorded. The
    // pointer into the vector holds because no further tile is added during this call.
    g_sink->tiles.push_back({tile.id, tile.screen, r, std::nullopt, {0, 0, 1, 1}});
    drawn = &g_sink->tiles.back();
  }
  // A picture without width or height has no usable aspect ratio and is treated like a missing
  // one.
  if (pic && pic->width > 0 && pic->height > 0) {
    auto lay = tile_picture_layout(r, picture_aspect(pic->width, pic->height), tile.screen,
                                   tile.own && tile.mirror && !tile.screen, crop);
    if (drawn) {
      drawn->image = lay.dest;
      drawn->uv = lay.uv;
    }
    dl->AddImage(reinterpret_cast<ImTextureID>(pic->id), ImVec2(lay.dest.x0, lay.dest.y0),
                 ImVec2(lay.dest.x1, lay.dest.y1), ImVec2(lay.uv.x0, lay.uv.y0), ImVec2(lay.uv.x1, lay.uv.y1));
  } else {
    const ImVec2 centre((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    const float R = std::min(r.w(), r.h()) / 2;
    const Rgba veil = scaled(c.panel, 0.16f);
    // Six translucent discs are stacked from large to small, so the middle is covered six times
    // and the rim once, giving a soft glow. On a 320 x 180 tile R is 90 and the largest disc 126,
    // which reaches past the tile's top and bottom.
    for (int k = 6; k >= 1; --k) dl->AddCircleFilled(centre, 1.4f * R * float(k) / 6, ui::u32(veil), 48);
    // The avatar grows with the tile within limits: a height of 100 gives radius 30, a height of
    // 180 would give 54 and is held at 34.
    const float P = std::clamp(0.3f * r.h(), 16.0f, 34.0f);
    dl->AddCircleFilled(centre, P, ui::u32(c.control_fill), 48);
    dl->AddCircle(centre, P, ui::u32(c.outline), 48, 1);
    paint::text_centred(dl, initials(tile.name), std::clamp(0.72f * P, 11.0f, 24.0f), c.text, centre);
    if (tile.camera_off && r.h() > 120)
      paint::text_centred(dl, i18n::tr_literal("Kamera aus"), 12.5f, c.secondary,
                          ImVec2(centre.x, centre.y + P + 16));
  }
  // Name label.
  const std::string label = tile.screen ? i18n::tr_fmt("{} · Bildschirm", tile.name) : tile.name;
  const float text_w = paint::text_width(label, 12);
  // Each status icon takes 19: 13 for itself and 6 for spacing. A 60-wide name with the mic icon
  // needs 97, and the icon then sits from 74 to 87 inside the box. On a narrow tile the box is
  // capped at the width minus 16 and its clip cuts off what does not fit.
  float box_w = text_w + 18 + (tile.mic_off ? 19.0f : 0.0f) + (tile.hand ? 19.0f : 0.0f);
  box_w = std::max(std::min(box_w, r.w() - 16), 0.0f);
  const ImVec2 bmin(r.x0 + 8, r.y1 - 8 - 24), bmax(r.x0 + 8 + box_w, r.y1 - 8);
  if (box_w > 0) {
    dl->AddRectFilled(bmin, bmax, c.dark ? IM_COL32(0, 0, 0, 180) : IM_COL32(255, 255, 255, 210), 9);
    dl->AddRect(bmin, bmax, ui::u32(c.outline), 9, 0, 1);
    dl->PushClipRect(bmin, bmax, true);
    paint::text(dl, label, 12, c.text, ImVec2(bmin.x + 9, (bmin.y + bmax.y) / 2), paint::VAlign::Centre);
    float ix = bmin.x + 9 + text_w + 5;
    const float iy = (bmin.y + bmax.y) / 2 - 6.5f;
    if (tile.mic_off) {
      paint::icon(dl, "mic-off", 13, c.danger, ImVec2(ix, iy));
      ix += 19;
    }
    if (tile.hand) paint::icon(dl, "hand", 13, c.warning, ImVec2(ix, iy));
    dl->PopClipRect();
  }
  // Border: speaking wins over the raised hand.
  if (tile.speaking) dl->AddRect(a, b, ui::u32(c.green), 14, 0, 2);
  else if (tile.hand) dl->AddRect(a, b, ui::u32(c.warning), 14, 0, 2);
  else dl->AddRect(a, b, ui::u32(c.outline), 14, 0, 1);
  dl->PopClipRect();
  return resp;
}

Response draw_tile(Rect r, const MeetTile& tile, const TextureRef& pic, const MeetColors& c) {
  return draw_tile(r, camera_tile(tile), pic, c);
}

void section_heading(const MeetColors& c, std::string_view icon, std::string_view title) {
  // The group makes icon and title one item, so later layout calls see them as a unit.
  ImGui::BeginGroup();
  if (!icon.empty()) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(15, 15));
    paint::icon(ImGui::GetWindowDrawList(), icon, 15, c.secondary, p);
    ImGui::SameLine(0, 2);
  }
  paint::label(title, 11.5f, c.secondary);
  ImGui::EndGroup();
  ImGui::Dummy(ImVec2(0, 2));
}

Response themed_button(const MeetColors& c, std::string_view text, bool primary, std::string_view id) {
  const ImVec2 pad = ImGui::GetStyle().FramePadding;
  const float tw = paint::text_width(text, 11.5f);
  const float th = paint::line_height(11.5f);
  const ImVec2 size(tw + 2 * std::max(pad.x, 8.0f), th + 2 * std::max(pad.y, 4.0f));
  Response r;
  // Separate scopes for text and explicit ids prevent a clash when one button's text equals
  // another's id.
  ImGui::PushID(id.empty() ? "btn" : "btn_id");
  r.clicked = id.empty() ? paint::button_with_id(text, size) : paint::button_with_id(id, size);
  ImGui::PopID();
  // Must stay directly behind the button, since it and the hover and rectangle queries below refer
  // to the last item.
  note_button(id.empty() ? text : id);
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  Rgba fill = primary ? c.accent : c.control_fill;
  // Brightens on hover and darkens while held; a held button that the pointer has left returns to
  // its plain fill.
  if (r.hovered) fill = scaled(fill, ImGui::IsItemActive() ? 0.9f : 1.12f);
  dl->AddRectFilled(r.min, r.max, ui::u32(fill), 9);
  if (!primary) dl->AddRect(r.min, r.max, ui::u32(c.outline), 9, 0, 1);
  paint::text(dl, text, 11.5f, primary ? c.on_accent : c.text,
              ImVec2((r.min.x + r.max.x) / 2 - tw / 2, (r.min.y + r.max.y) / 2), paint::VAlign::Centre);
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

void small_icon(std::string_view icon, Rgba colour) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(15, 15));
  paint::icon(ImGui::GetWindowDrawList(), icon, 15, colour, p);
}

void name_label(const MeetColors& c, std::string_view name, bool crown) {
  if (crown) {
    small_icon("crown", c.warning);
    ImGui::SameLine();
  }
  // Measured after the crown and SameLine, so the crown's width is already taken off.
  const float avail = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
  const std::string shown = paint::fit_text(name, 13, avail);
  paint::label(shown, 13, c.text);
}

Response round_icon_button(const MeetColors& c, std::string_view icon, float d, bool danger, bool primary,
                           std::string_view id) {
  // A diameter that is not finite falls back to 34; clamp alone would let NaN through into the
  // layout.
  d = std::isfinite(d) ? std::clamp(d, 1.0f, 512.0f) : 34.0f;
  Response r;
  ImGui::PushID("round");
  // The views may lack a terminating zero, so they are copied into strings that live until the
  // call returns.
  r.clicked = ImGui::InvisibleButton(id.empty() ? std::string(icon).c_str() : std::string(id).c_str(), ImVec2(d, d));
  ImGui::PopID();
  note_button(id.empty() ? icon : id);
  r.hovered = ImGui::IsItemHovered();
  r.min = ImGui::GetItemRectMin();
  r.max = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 centre((r.min.x + r.max.x) / 2, (r.min.y + r.max.y) / 2);
  Rgba icon_colour = c.text;
  // primary wins when both flags are set. Of the three looks, the plain one alone reacts to hover
  // with a brighter fill.
  if (primary) {
    dl->AddCircleFilled(centre, d / 2, ui::u32(c.accent), 48);
    icon_colour = c.on_accent;
  } else if (danger) {
    dl->AddCircleFilled(centre, d / 2, ui::u32(c.danger), 48);
    icon_colour = {0x2B, 0x05, 0x05, 255};
  } else {
    dl->AddCircleFilled(centre, d / 2, ui::u32(scaled(c.card_fill, r.hovered ? 1.5f : 1.0f)), 48);
    dl->AddCircle(centre, d / 2 - 0.5f, ui::u32(scaled(c.outline, 2)), 48, 1);
  }
  const float s = d * 0.46f;
  paint::icon(dl, icon, s, icon_colour, ImVec2(centre.x - s / 2, centre.y - s / 2));
  if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return r;
}

void paint_image(const widgets::IconImage& image, ImDrawList* list, Rect r) {
  if (!list) return;
  list->AddImage(widgets::icon_texture(image), ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), ImVec2(0, 0), ImVec2(1, 1),
                 ui::u32(image.tint));
}

bool device_combo(std::string_view id_salt, float width, const std::vector<std::string>& names, uint64_t& choice) {
  const std::string standard(i18n::tr_literal("Standardgerät"));
  // choice 0 means the standard device and 1 to n mean names[choice - 1]. A stale choice, such as
  // 3 with two names, shows the standard text but is left unchanged until the user picks a row.
  const std::string face =
      choice >= 1 && choice <= names.size() ? ellipsize(clean_utf8(names[choice - 1]), 30) : standard;
  bool changed = false;
  ImGui::PushID(std::string(id_salt).c_str());
  ImGui::SetNextItemWidth(std::max(width - 8, 20.0f));
  const bool open = ImGui::BeginCombo("##device", face.c_str());
  paint::record(face);
  note_button(std::string("combo:") + std::string(id_salt));
  if (open) {
    for (uint64_t v = 0; v <= names.size(); ++v) {
      const std::string text = v == 0 ? standard : clean_utf8(names[v - 1]);
      // Rows are identified by position, so two devices with the same name remain separate
      // entries.
      ImGui::PushID(static_cast<int>(v));
      const bool picked = paint::selectable(text, v == choice);
      note_button("device_row");
      // Picking the row that is already chosen closes the list without reporting a change.
      if (picked && v != choice) {
        choice = v;
        changed = true;
      }
      ImGui::PopID();
    }
    // Allowed only when BeginCombo returned true, whereas PopID below is needed in both cases.
    ImGui::EndCombo();
  }
  ImGui::PopID();
  return changed;
}

}  // namespace meetwindow
