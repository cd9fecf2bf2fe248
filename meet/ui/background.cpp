// The background chooser: tiles for none, the two blurs and the catalogue pictures.
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "app/i18n.hpp"
#include "meet/ui/background.hpp"
#include "meet/ui/paint.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

namespace {

struct TileSpec {
  // 0 is no background, 1 the light blur, 2 the strong blur and 3 a catalogue picture.
  uint32_t kind;
  // Key into the loaded background pictures; empty for kinds 0 to 2.
  std::string name;
  std::string label;
  std::string tip;
  bool animated = false;
};

// One tile; true when clicked.
bool effect_tile_body(const TileSpec& t, bool highlighted, const MeetPictures& pics, const MeetColors& c, float w,
                      float h, int index) {
  // Each tile's button is called "tile", so the index is what keeps their ImGui IDs apart.
  ImGui::PushID(index);
  // Grouping makes button and label one item, so the caller's SameLine puts the next tile beside
  // both.
  ImGui::BeginGroup();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Reserves the area and takes the click; the visible tile is then painted over it through the
  // draw list. ImGui does not accept a zero size here.
  bool clicked = ImGui::InvisibleButton("tile", ImVec2(w, h));
  note_button("bgtile");
  // Asks about the last item, so it has to be read before the label below is added.
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 a = p, b(p.x + w, p.y + h);
  dl->AddRectFilled(a, b, ui::u32(c.card_fill), 7);
  const ImVec2 centre((a.x + b.x) / 2, (a.y + b.y) / 2);
  if (t.kind == 0) {
    paint::icon(dl, "x", 20, c.secondary, ImVec2(centre.x - 10, centre.y - 10));
  } else if (t.kind == 1 || t.kind == 2) {
    // Both blur tiles show the same unblurred camera picture and differ in the factor for the
    // panel colour laid over it, 0.45 or 0.62. Without a usable picture the card fill stays
    // beneath.
    if (pics.own_camera && pics.own_camera->width > 0 && pics.own_camera->height > 0)
      dl->AddImageRounded(reinterpret_cast<ImTextureID>(pics.own_camera->id), a, b, ImVec2(0, 0), ImVec2(1, 1),
                          IM_COL32_WHITE, 7);
    dl->AddRectFilled(a, b, ui::u32(scaled(c.panel, t.kind == 1 ? 0.45f : 0.62f)), 7);
    paint::icon(dl, "eye-off", 20, c.text, ImVec2(centre.x - 10, centre.y - 10));
  } else {
    auto it = pics.backgrounds.find(t.name);
    // A picture that is absent, null or without size gets the "…" placeholder instead.
    if (it != pics.backgrounds.end() && it->second && it->second->width > 0 && it->second->height > 0) {
      dl->AddImage(reinterpret_cast<ImTextureID>(it->second->id), ImVec2(a.x + 1, a.y + 1), ImVec2(b.x - 1, b.y - 1));
    } else {
      paint::text_centred(dl, "…", 16, c.secondary, centre);
    }
    if (t.animated) {
      // Play badge: a centre 11 in from the corner and a radius of 7 leave a margin of 4 to both
      // edges.
      const ImVec2 d(b.x - 11, b.y - 11);
      dl->AddCircleFilled(d, 7, IM_COL32(0, 0, 0, 140), 24);
      dl->AddTriangleFilled(ImVec2(d.x - 2, d.y - 3.5f), ImVec2(d.x + 3.5f, d.y), ImVec2(d.x - 2, d.y + 3.5f),
                            IM_COL32_WHITE);
    }
  }
  // The chosen tile keeps its accent frame even while hovered.
  if (highlighted) dl->AddRect(a, b, ui::u32(c.accent), 7, 0, 2.5f);
  else if (hovered) dl->AddRect(a, b, ui::u32(c.secondary), 7, 0, 1.5f);
  else dl->AddRect(a, b, ui::u32(c.outline), 7, 0, 1);
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (!t.tip.empty()) {
      ImGui::BeginTooltip();
      paint::plain(t.tip.data(), t.tip.data() + t.tip.size());
      ImGui::EndTooltip();
    }
  }
  // Holds the label to the tile's width, since even 18 characters can be wider than a narrow tile
  // and would run into the next one.
  ImGui::PushClipRect(ImVec2(a.x, b.y), ImVec2(b.x, b.y + 40), true);
  paint::label(ellipsize(clean_utf8(t.label), 18), 10.5f, highlighted ? c.text : c.secondary);
  ImGui::PopClipRect();
  ImGui::EndGroup();
  ImGui::PopID();
  return clicked;
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Non-finite values print as 0, which matters for figures the caller has not checked, such as fps,
// ms_per_mask and sent_fps.
std::string num(double v) { return i18n::impl::float_display(std::isfinite(v) ? v : 0); }

}  // namespace

// Collects the parts that have something to say and joins them with " · ". The processor part is
// always there; a measurement that is not finite or not above zero is left out. With model_kind 2,
// no timing and ms_per_frame as the one positive figure, two parts remain.
std::string stats_line(const EffectStats& s, const std::optional<CameraTiming>& timing) {
  std::vector<std::string> parts;
  std::string where;
  // A GPU name wins over a reason; with neither, the plain processor text is used.
  if (s.gpu_name) where = i18n::tr_fmt("Grafikkarte – {}", clean_utf8(*s.gpu_name));
  else if (!s.gpu_reason.empty()) where = i18n::tr_fmt("Prozessor (Grafikkarte nicht verfügbar: {})", clean_utf8(s.gpu_reason));
  else where = std::string(i18n::tr_literal("Prozessor"));
  parts.push_back(i18n::tr_fmt("aktiv: {}", where));
  // Kind 2 shows no model at all, and every kind other than 0 and 2 reads as the fast one.
  if (s.model_kind != 2) {
    const std::string model(s.model_kind == 0 ? i18n::tr_literal("Standard (wie im Browser)")
                                              : i18n::tr_literal("Schnell (bisheriges Modell)"));
    parts.push_back(s.model_reason.empty()
                        ? i18n::tr_fmt("Modell: {}", model)
                        : i18n::tr_fmt("Modell: {} (Standard nicht verfügbar: {})", model, clean_utf8(s.model_reason)));
  }
  if (std::isfinite(s.ms_per_frame) && s.ms_per_frame > 0) {
    std::string p = i18n::tr_fmt("{} ms pro Bild", one_decimal(s.ms_per_frame));
    p += " · ";
    p += num(s.fps);
    p += " fps";
    if (s.interval > 1) p += i18n::tr_fmt(" (jedes {}. Bild)", s.interval);
    parts.push_back(std::move(p));
  }
  if (std::isfinite(s.mask_per_s) && s.mask_per_s > 0)
    parts.push_back(i18n::tr_fmt("Maske {}/s ({} ms)", num(s.mask_per_s), num(s.ms_per_mask)));
  if (std::isfinite(s.gap_p95_ms) && s.gap_p95_ms > 0) parts.push_back(i18n::tr_fmt("Bildabstand p95 {} ms", num(s.gap_p95_ms)));
  if (timing) {
    if (std::isfinite(timing->delay_ms) && timing->delay_ms > 0) {
      std::string p = i18n::tr_fmt("Verzögerung {} ms", num(timing->delay_ms));
      if (std::isfinite(timing->delay_plain_ms) && timing->delay_plain_ms > 0)
      {
        p += ' ';
        p += i18n::tr_fmt("(ohne Hintergrund {} ms)", num(timing->delay_plain_ms));
      }
      parts.push_back(std::move(p));
    }
    if (std::isfinite(timing->camera_fps) && timing->camera_fps > 0)
      parts.push_back(i18n::tr_fmt("Kamera {} → gesendet {} fps", num(timing->camera_fps), num(timing->sent_fps)));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " · ";
    out += parts[i];
  }
  return out;
}

std::optional<BgChoice> background_choice(const BgChoice& current, const std::vector<BgListEntry>& entries,
                                          const MeetPictures& pics, const MeetColors& c, float tile_width) {
  // std::clamp would pass NaN through, hence the check first. A width of 4 becomes 8, 900 becomes
  // 512, and NaN or infinity becomes 112.
  const float w = std::isfinite(tile_width) ? std::clamp(tile_width, 8.0f, 512.0f) : 112.0f;
  const float h = bg_tile_height(w);
  std::vector<TileSpec> tiles;
  tiles.push_back({0, "", std::string(i18n::tr("bg.none")), std::string(i18n::tr("bg.none"))});
  tiles.push_back({1, "", std::string(i18n::tr("bg.blur_light")), std::string(i18n::tr("bg.blur_light_tip"))});
  tiles.push_back({2, "", std::string(i18n::tr("bg.blur_strong")), std::string(i18n::tr("bg.blur_strong_tip"))});
  for (const auto& e : entries) tiles.push_back({3, e.name, e.label, "", e.video});

  std::optional<BgChoice> pick;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 6));
  for (size_t i = 0; i < tiles.size(); ++i) {
    // The tiles form a single row; nothing here wraps them.
    if (i > 0) ImGui::SameLine();
    const auto& t = tiles[i];
    const bool hl = bg_tile_matches(current, t.kind, t.name);
    // The tile is drawn by the left operand, so it has to stay first. A click on the tile already
    // chosen yields no pick.
    if (effect_tile_body(t, hl, pics, c, w, h, int(i)) && !hl) {
      BgChoice next;
      next.kind = t.kind;
      next.text = t.kind == 3 ? t.name : std::string();
      pick = next;
    }
  }
  ImGui::PopStyleVar();
  return pick;
}

}  // namespace meetwindow

namespace meetwindow {

namespace {

// A drop-down over fixed texts; the picked index when it differs from `current`.
std::optional<uint8_t> choice_combo(const char* id, const std::vector<std::string_view>& texts, uint8_t current) {
  std::optional<uint8_t> pick;
  // An index out of range shows the first text, so `texts` must not be empty. With three texts and
  // `current` 9, no entry is marked and picking the first returns 0.
  const std::string face(texts[current < texts.size() ? current : 0]);
  ImGui::SetNextItemWidth(260);
  paint::record(face);
  const bool open = ImGui::BeginCombo(id, face.c_str());
  // Skips the leading "##", so "##model" is noted as "combo:model"; every `id` passed in needs two
  // such characters.
  note_button(std::string("combo:") + (id + 2));
  if (open) {
    // The 8-bit counter needs fewer than 256 texts, or it would wrap and never reach the end.
    for (uint8_t i = 0; i < texts.size(); ++i) {
      ImGui::PushID(i);
      if (paint::selectable(texts[i], i == current) && i != current) pick = i;
      note_button(std::string("choice:") + (id + 2));
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return pick;
}

}  // namespace

void background_heading(const MeetColors& c, bool& panel_open) {
  // Position and width are read before the heading is drawn, because it moves the cursor.
  const float start = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  section_heading(c, "bild", i18n::tr("bg.title"));
  ImGui::SameLine();
  const std::string_view close = i18n::tr("bg.close");
  const float w = paint::text_width(close, 11.5f) + 2 * std::max(ImGui::GetStyle().FramePadding.x, 8.0f);
  // Sets the button flush right: start 8, width 300 and a button of 60 give 248. The maximum keeps
  // it from sliding back over the heading when space is short.
  ImGui::SetCursorPosX(std::max(start + avail - w, ImGui::GetCursorPosX()));
  if (themed_button(c, close, false, "bg_close").clicked) panel_open = false;
}

// Picks leave by two routes: a background is queued as an action, while processor and model are
// written into the window state as indices. The view itself is not changed, so the combos go on
// showing its values until the caller updates them.
void background_panel(const MeetView& v, const MeetPictures& pics, const MeetColors& c, MeetActions& actions,
                      float tile_width, MeetWindowState& state) {
  ImGui::PushID("bg_panel");
  if (auto pick = background_choice(v.background, v.backgrounds, pics, c, tile_width))
    actions.push_back(act::ChooseBackground{*pick});
  if (!v.background_note.empty()) paint::label(clean_utf8(v.background_note), 10.5f, c.secondary);
  paint::label(i18n::tr_literal("Hintergrund berechnen mit"), 10.5f, c.secondary);
  ImGui::SameLine();
  // The pick is a position in this list and is compared with v.processor_choice, so reordering the
  // texts changes what an index means.
  if (auto p = choice_combo("##processor",
                            {i18n::tr_literal("Automatisch (Grafikkarte, sonst Prozessor)"),
                             i18n::tr_literal("Grafikkarte"), i18n::tr_literal("Prozessor")},
                            v.processor_choice))
    state.processor_pick = *p;
  paint::label(i18n::tr_literal("Person erkennen mit"), 10.5f, c.secondary);
  ImGui::SameLine();
  if (auto p = choice_combo("##model",
                            {i18n::tr_literal("Standard (wie im Browser)"), i18n::tr_literal("Schnell (bisheriges Modell)")},
                            v.model_choice))
    state.model_pick = *p;
  // Shown just while a background is active and figures for it exist.
  if (v.background.active() && v.effect_stats) paint::label(stats_line(*v.effect_stats, v.camera_timing), 10.5f, c.secondary);
  ImGui::PopID();
}

}  // namespace meetwindow
