/*
 * Draws the screen shown before a meeting anew in each frame and reports a press as one small
 * result code. prejoin_screen opens a scrolling child with a card, and prejoin_body fills it from
 * top to bottom, writing the name, background and device choices into the caller's record. Presses
 * of the round toggles and of the lower buttons end in one shared result. The preview height
 * depends on the rest of the card as measured in the frame before.
 */
#include "meet/ui/prejoin.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>

#include "app/i18n.hpp"
#include "meet/ui/background.hpp"
#include "meet/ui/layout.hpp"
#include "meet/ui/screen_geometry.hpp"
#include "meet/ui/strip.hpp"
#include "meet/ui/widgets.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow {

std::string prejoin_title_line(std::string_view title, std::string_view room) {
  std::string t = shorten(trim_space(title), kShownTitleChars);
  std::string r = shorten(room, kShownTitleChars);
  if (t.empty()) return i18n::tr_fmt("Meeting {}", r);
  return i18n::tr_fmt("{} · Meeting {}", t, r);
}

namespace {

using namespace std::chrono_literals;

constexpr float kMinPreviewHeight = 120;
constexpr float kCardBottomSpace = 16;

void prejoin_header(const MeetTheme& theme, const PreJoin& pj) {
  accent_icon_box(theme, "settings", 30, 9, 16);
  ImGui::SameLine(0, 4);
  float h = ui::text_size("Ag", 18, ui::Family::Head).y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (30 - h) / 2);
  ui::label(i18n::tr_literal("Bereit zum Beitreten?"), 18, theme.palette.text, ui::Family::Head);
  ui::label(prejoin_title_line(pj.title, pj.room), 13, theme.palette.text_muted);
}

// The preview rectangle with the picture or the camera-off sign, and the level bar.
Rect prejoin_preview(const MeetTheme& theme, const PreJoin& pj, const TextureRef& preview, float max_height) {
  const auto& p = theme.palette;
  float w = ImGui::GetContentRegionAvail().x;
  // The space left caps the natural height, then the floor applies: 300 natural with 200 left
  // gives 200, with 50 left 120. A card that gets too tall this way is reached by scrolling.
  float h = std::max(kMinPreviewHeight, std::min(preview_height(w), max_height));
  ImGui::Dummy(ImVec2(w, h));
  ImVec2 a = ImGui::GetItemRectMin();
  Rect r{a.x, a.y, a.x + w, a.y + h};
  ui::note_item("meet.prejoin.preview");
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), draw_colour(theme.backdrop), 14);
  // A texture alone is not enough: with the camera off the sign is shown even if a picture is
  // still passed in.
  if (preview && pj.camera_on) {
    PreviewFit fit = preview_fit(float(preview->width), float(preview->height), r);
    dl->AddImage(ImTextureID(preview->id), ImVec2(fit.rect.x0, fit.rect.y0), ImVec2(fit.rect.x1, fit.rect.y1),
                 ImVec2(fit.u0, fit.v0), ImVec2(fit.u1, fit.v1));
  } else {
    ImVec2 c((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    draw_icon(dl, "cam-off", 34, times(p.text_muted, 0.6f), ImVec2(c.x, c.y - 8));
    std::string_view t = pj.camera_on ? i18n::tr_literal("Kamera startet …") : i18n::tr_literal("Kamera ist aus");
    ImVec2 ts = ui::text_size(t, 13);
    draw_text(dl, ImVec2(c.x - ts.x / 2, c.y + 22 - ts.y / 2), t, 13, p.text_muted);
  }
  dl->AddRect(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), draw_colour(p.border), 14, 0, 1.0f);
  float bx0 = r.x0 + 12, bx1 = r.x1 - 12;
  dl->AddRectFilled(ImVec2(bx0, r.y0 + 12), ImVec2(bx1, r.y0 + 17), draw_colour({30, 30, 30, 30}), 3);
  float lw = level_width(pj.level, bx1 - bx0);
  if (lw > 0) {
    dl->AddRectFilled(ImVec2(bx0, r.y0 + 12), ImVec2(bx0 + lw, r.y0 + 17),
                      draw_colour(pj.microphone_on ? p.green : p.text_muted), 3);
  }
  return r;
}

// Places both toggles over the preview's lower edge and returns the press. The record is not
// changed here, so switching the devices is left to the caller.
uint8_t prejoin_toggles(const MeetColors& colours, const PreJoin& pj, Rect preview) {
  uint8_t result = kNothing;
  ImVec2 keep = ImGui::GetCursorScreenPos();
  float cx = (preview.x0 + preview.x1) / 2;
  float top = preview.y1 - 42;
  // Two 42 point buttons with a gap of 8 take 92 points, so a start 47 left of the middle centres
  // them to within a point. With the preview ending at y 300 they start at 260.
  ImGui::SetCursorScreenPos(ImVec2(cx - 47, top + (46 - 42) / 2.0f));
  if (round_toggle(colours, pj.microphone_on ? "mic" : "mic-off", 42, !pj.microphone_on, false, "pj_mic").clicked)
    result = kToggleMic;
  hover_text(i18n::tr_literal("Mikrofon"));
  ui::note_item("meet.prejoin.mic");
  ImGui::SameLine(0, 8);
  if (round_toggle(colours, pj.camera_on ? "cam" : "cam-off", 42, !pj.camera_on, false, "pj_cam").clicked)
    result = kToggleCamera;
  hover_text(i18n::tr_literal("Kamera"));
  ui::note_item("meet.prejoin.cam");
  // Back to the place below the preview; otherwise the next section would follow the toggles drawn
  // over it.
  ImGui::SetCursorScreenPos(keep);
  return result;
}

// Two equal columns with 12 points between them, 200 each at 412 available. Each group makes
// heading and picker one item, so that SameLine sets the second column beside the whole first one.
void device_pickers(const MeetColors& colours, PreJoin& pj) {
  float c = (ImGui::GetContentRegionAvail().x - 12) / 2;
  ImGui::BeginGroup();
  ImGui::PushItemWidth(c);
  section_header(colours, "mic", i18n::tr_literal("Mikrofon"));
  device_picker("meet_mic_pick", c, pj.microphones, pj.microphone_choice);
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  section_header(colours, "cam", i18n::tr_literal("Kamera"));
  device_picker("meet_cam_pick", c, pj.cameras, pj.camera_choice);
  ImGui::EndGroup();
}

// A filled button with an icon and a label; `id` is a fixed name.
bool content_button(const char* id, float w, float h, Rgba fill, std::optional<Rgba> border, std::string_view icon,
                    float icon_size, std::string_view label, float points, bool strong, Rgba colour) {
  // The invisible button takes the space and the click, and the face is painted over its rectangle
  // afterwards. Inside a disabled block it reports no press.
  bool pressed = ImGui::InvisibleButton(id, ImVec2(w, h));
  ui::note_item(label);
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(a, b, draw_colour(fill), 11);
  if (border) dl->AddRect(a, b, draw_colour(*border), 11, 0, 1.0f);
  ImVec2 ts = ui::text_size(label, points, strong ? ui::Family::Head : ui::Family::Proportional);
  float total = icon_size + 6 + ts.x;
  float x = (a.x + b.x) / 2 - total / 2, mid = (a.y + b.y) / 2;
  draw_icon(dl, icon, icon_size, colour, ImVec2(x + icon_size / 2, mid));
  draw_text(dl, ImVec2(x + icon_size + 6, mid - ts.y / 2), label, points, colour, strong);
  ui::hand_cursor_on_hover();
  return pressed;
}

void spinner(Rgba colour, float size) {
  ImGui::Dummy(ImVec2(size, size));
  ImVec2 a = ImGui::GetItemRectMin();
  ImVec2 c(a.x + size / 2, a.y + size / 2);
  float t = float(ImGui::GetTime());
  // Six radians a second make a turn in about 1.05 seconds. The angle comes from the clock alone,
  // so no state is kept, but the ring moves only when new frames are drawn.
  float start = std::fmod(t * 6.0f, 2 * float(M_PI));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(c, size / 2 - 2, start, start + 4.2f, 24);
  dl->PathStroke(draw_colour(colour), 0, 2.5f);
}

uint8_t prejoin_buttons(const RepaintFn& repaint, const MeetTheme& theme, const PreJoin& pj) {
  const auto& p = theme.palette;
  uint8_t result = kNothing;
  float avail = ImGui::GetContentRegionAvail().x;
  float join_w = (avail - 10) * 0.62f;
  ImGui::BeginDisabled(pj.connecting);
  std::string_view join = pj.connecting ? i18n::tr_literal("Verbinde …") : i18n::tr_literal("Jetzt beitreten");
  if (content_button("##join", join_w, 44, p.accent, std::nullopt, "enter", 18, join, 15, true, p.on_accent) &&
      !pj.connecting)
    result = kJoin;
  ImGui::EndDisabled();
  ui::note_item("meet.prejoin.join");
  if (pj.connecting) {
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 13);
    spinner(p.accent, 18);
    if (repaint) repaint(60ms);
  }
  ImGui::SameLine(0, 10);
  // InvisibleButton does not accept a width of zero, hence at least 1 point in a very narrow
  // window.
  float back_w = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  // While connecting, the last item is the spinner, which lies 13 points below the row's top;
  // taking these off again puts the back button level with the join button. Otherwise SameLine has
  // already set the height.
  float row_y = ImGui::GetItemRectMin().y;
  if (pj.connecting) ImGui::SetCursorScreenPos(ImVec2(ImGui::GetCursorScreenPos().x, row_y - 13));
  if (content_button("##back", back_w, 44, p.faint, p.border, "back", 16, i18n::tr_literal("Zurück"), 14, false,
                     p.text))
    result = kBack;
  ui::note_item("meet.prejoin.back");
  return result;
}

// On entry preview_h is the height the preview may take, on return the height it was drawn with.
// result is written only on a press, so the caller must set it to kNothing before.
void prejoin_body(const RepaintFn& repaint, const MeetTheme& theme, const MeetColors& colours, PreJoin& pj,
                  const TextureRef& preview, float& preview_h, uint8_t& result) {
  const auto& p = theme.palette;
  auto take = [&](uint8_t r) {
    if (r != kNothing) result = r;
  };
  prejoin_header(theme, pj);
  ui::space(10);
  Rect r = prejoin_preview(theme, pj, preview, preview_h);
  preview_h = r.y1 - r.y0;
  take(prejoin_toggles(colours, pj, r));
  ui::space(10);
  section_header(colours, "bild", i18n::tr("bg.title"));
  float thumb = thumbnail_size(ImGui::GetContentRegionAvail().x);
  if (auto choice = background_choice(pj.background, pj.backgrounds, pj.thumbnails, colours, thumb))
    pj.background = *choice;
  ui::space(12);
  section_header(colours, "", i18n::tr_literal("Dein Name"));
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
  ImGui::InputTextWithHint("##meet_name", i18n::tr_literal("Name").data(), &pj.name);
  ImGui::PopStyleVar();
  ui::note_item("meet.prejoin.name");
  ui::space(10);
  if (!pj.devices_listed) {
    ui::label(i18n::tr_literal("Geräte werden eingelesen …"), 11.5f, p.text_muted);
    ui::space(4);
  }
  device_pickers(colours, pj);
  if (!pj.status.empty()) {
    ui::space(8);
    ui::wrapped_label(shorten(pj.status, kShownMessageChars), 11.5f, p.text_muted);
  }
  ui::space(14);
  take(prejoin_buttons(repaint, theme, pj));
}

}  // namespace

uint8_t prejoin_screen(const RepaintFn& repaint, PreJoin& pj, const TextureRef& preview) {
  MeetTheme theme = MeetTheme::current();
  MeetColors colours = colors_for(theme);
  uint8_t result = kNothing;
  begin_screen("meet_prejoin", theme);
  ImGui::BeginChild("##prejoin_scroll", ImVec2(0, 0), false);
  ImVec2 avail = ImGui::GetContentRegionAvail();
  const float top = prejoin_top_space(avail.y);
  ui::FrameStyle fs = screen_card(theme, avail.x, prejoin_card_width(avail.x), top);
  // The preview gives up height so that the buttons below it stay in the window: what the
  // screen holds besides the preview is the last frame's.
  ImGuiStorage* kept = ImGui::GetStateStorage();
  // The storage belongs to the scrolling child and lasts from frame to frame. In the first frame
  // the rest reads as 0, so the preview may be too tall once.
  const ImGuiID rest_key = ImGui::GetID("##card_rest");
  const float rest = kept->GetFloat(rest_key, 0);
  // With 700 points available, 20 above and 16 below the card and a rest of 400, the preview may
  // take 264.
  float preview_h = avail.y - top - kCardBottomSpace - rest;
  const float start_y = ImGui::GetCursorScreenPos().y;
  {
    ui::FrameScope frame(fs);
    prejoin_body(repaint, theme, colours, pj, preview, preview_h, result);
  }
  ui::note_item("meet.prejoin.card");
  // preview_h is now the drawn height, so the rest does not include it and the layout settles
  // instead of swinging between frames. Both ends are screen positions, so scrolling cancels out.
  kept->SetFloat(rest_key, ImGui::GetItemRectMax().y - start_y - preview_h);
  ui::space(kCardBottomSpace);
  ImGui::EndChild();
  ui::end_panel();
  return result;
}

}  // namespace meetwindow
