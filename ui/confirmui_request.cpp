// The connection request panel: who asks, how sure that is, the code to
// compare, the countdown and the two buttons.
#include <imgui.h>

#include <algorithm>
#include <cctype>

#include "app/i18n.hpp"
#include "base/utf8.hpp"
#include "ui/confirmui_request.hpp"
#include "ui/confirmui_text.hpp"
#include "ui/page_pieces.hpp"
#include "gui/toolkit.hpp"

namespace confirmui {

using impl::text;
using impl::u32;
using impl::v4;

namespace {

// Equals two 180-wide buttons and the gap of 20 between them. It fits the 420-wide prompt window,
// whose padding of 18 on both sides leaves 384.
constexpr float kWidth = 380;

// Each field is written by the piece that draws it and is not reset between frames. After the
// cancelled screen takes over, allow and decline therefore still hold the request panel's last
// values.
FrameLayout g_layout;

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Reads the item submitted last, so call it before the next item is drawn.
Box last_box() {
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  return {a.x, a.y, b.x, b.y};
}

// Beyond ASCII this is a range test and not a full Unicode lookup: from 0xC0 up, whatever is not a
// space or one of the two signs counts, while characters such as the superscript two (0xB2) do
// not.
bool is_alnum(char32_t c) {
  if (c < 0x80) return std::isalnum(int(c)) != 0;
  // Letters of Latin-1 and beyond count; the multiplication and division signs do not.
  return c != 0xD7 && c != 0xF7 && c >= 0xC0 && !base::is_unicode_space(c);
}

// Latin-1 small letters lie 0x20 above their capitals, so 0xE9 becomes 0xC9. The division sign
// 0xF7 sits inside that range and is left out; 0xDF and 0xFF lie outside it and stay as they are,
// like letters of other scripts.
char32_t upper(char32_t c) {
  if (c < 0x80) return char32_t(std::toupper(int(c)));
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
  return c;
}

// Expects a fill from 0 to 1 and does not clamp it; countdown_fill and the cancelled screen do so
// beforehand. At 0 only the track is drawn.
void bar(float fill, const main::Rgba& colour) {
  main::ThemePalette p = main::theme_palette();
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kWidth, 4));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, ImVec2(at.x + kWidth, at.y + 4), u32(p.field), 2);
  if (fill > 0) dl->AddRectFilled(at, ImVec2(at.x + kWidth * fill, at.y + 4), u32(colour), 2);
}

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

}  // namespace

const FrameLayout& last_layout() { return g_layout; }

namespace impl {
// These give the cancelled screen access to this file's bar, width and layout record.
void bar_row(float fill, const main::Rgba& colour) { bar(fill, colour); }
void record_close(Box b) { g_layout.close = b; }
float area_width() { return kWidth; }
}  // namespace impl

// Takes the first letter or digit of the first two words, so "north east side" gives NE. Without a
// name, the email supplies one character. A name without any letter or digit gives "?", and the
// email is not consulted.
std::string initials(const ViewerIdentity& id) {
  std::string out;
  if (!id.name.empty()) {
    std::vector<char32_t> cps = base::utf8_decode(id.name);
    int words = 0;
    size_t i = 0;
    while (i < cps.size() && words < 2) {
      while (i < cps.size() && base::is_unicode_space(cps[i])) ++i;
      if (i == cps.size()) break;
      // Counted before a letter is found, so a word of signs uses up one of the two places: "-
      // north east" gives only N.
      ++words;
      bool taken = false;
      // Runs on to the end of the word after the letter is taken, so that the outer loop starts at
      // the next word.
      for (; i < cps.size() && !base::is_unicode_space(cps[i]); ++i) {
        if (!taken && is_alnum(cps[i])) {
          base::utf8_append(out, upper(cps[i]));
          taken = true;
        }
      }
    }
  } else {
    for (char32_t c : base::utf8_decode(id.email)) {
      if (is_alnum(c)) {
        base::utf8_append(out, upper(c));
        break;
      }
    }
  }
  return out.empty() ? std::string("?") : out;
}

// The bar stays full until 30 seconds are left: 45 gives 1.0, 15 gives 0.5.
float countdown_fill(uint64_t seconds_left) { return float(std::min<uint64_t>(seconds_left, 30)) / 30.0f; }
bool countdown_warning(uint64_t seconds_left) { return seconds_left < 11; }

std::string countdown_line(uint64_t seconds_left, bool auto_allow) {
  return auto_allow ? i18n::tr_fmt("Wird automatisch erlaubt in {} s", seconds_left)
                    : i18n::tr_fmt("Automatisch abgelehnt in {} s", seconds_left);
}

// The order matters: verified wins over everything, then a name or email marks the identity as
// self-entered. With neither, even if an organisation is set, the short text is used.
Badge badge_for(const ViewerIdentity& id) {
  if (id.verified)
    return {"\u2714", std::string(i18n::tr_literal("bestätigt durch BRENVIK-Anmeldung")), main::theme_palette().green};
  if (!id.name.empty() || !id.email.empty())
    return {"!", std::string(i18n::tr_literal("nicht bestätigt – Name selbst eingegeben")), kWarning};
  return {"!", std::string(i18n::tr_literal("nicht bestätigt")), kWarning};
}

void header_row() {
  main::ThemePalette p = main::theme_palette();
  text(13, p.text_muted, i18n::tr_literal("Verbindungsanfrage"));
  ImGui::SameLine();
  pieces::confirm_header(kWidth);
}

void identity_row(const ViewerIdentity& id) {
  main::ThemePalette p = main::theme_palette();
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Reserves the circle's square in the layout, since the circle and initials are painted at
  // absolute positions that ImGui's layout does not see.
  ImGui::Dummy(ImVec2(52, 52));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c(at.x + 26, at.y + 26);
  dl->AddCircleFilled(c, 26, u32(id.verified ? p.accent : p.faint), 48);
  std::string ini = initials(id);
  g_layout.initials = ini;
  {
    // The inner scope ends this font size before the requester block is drawn, which would
    // otherwise inherit 20 points.
    impl::FontSize f(20);
    ImVec2 sz = ImGui::CalcTextSize(ini.c_str());
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(c.x - sz.x / 2, c.y - sz.y / 2),
                u32(id.verified ? p.on_accent : p.text), ini.c_str());
  }
  ImGui::SameLine(0, 8);
  // The group keeps the block's further lines to the right of the circle; without it they would
  // return to the left edge.
  ImGui::BeginGroup();
  pieces::requester_block(id);
  ImGui::EndGroup();
}

void verification_badge(const ViewerIdentity& id) {
  Badge b = badge_for(id);
  std::string line = b.icon + "  " + b.text;
  impl::FontSize f(12.5f);
  ImVec2 sz = ImGui::CalcTextSize(line.c_str());
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Leaves 10 on the left and right and 4 above and below; the text offset further down must
  // match.
  ImVec2 end(at.x + sz.x + 20, at.y + sz.y + 8);
  ImGui::Dummy(ImVec2(end.x - at.x, end.y - at.y));
  main::Rgba fill{};
  // Scales all four channels, alpha included, and rounds: kWarning 230, 160, 40, 255 becomes 37,
  // 26, 6, 41.
  for (int i = 0; i < 4; ++i) fill[i] = uint8_t(b.colour[i] * 0.16f + 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, end, u32(fill), 20);
  dl->AddRect(at, end, u32(b.colour), 20, 0, 1);
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(at.x + 10, at.y + 4), u32(b.colour), line.c_str());
}

void code_boxes(std::string_view code) {
  if (code.empty()) return;
  main::ThemePalette p = main::theme_palette();
  impl::FontSize f(30);
  bool first = true;
  // One box per code point, not per byte, so a multi-byte character is not split.
  for (char32_t cp : base::utf8_decode(code)) {
    std::string ch;
    base::utf8_append(ch, cp);
    // Skipped for the first box, which would otherwise join the line of the caption above.
    if (!first) ImGui::SameLine(0, 8);
    first = false;
    ImVec2 sz = ImGui::CalcTextSize(ch.c_str());
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImVec2 end(at.x + sz.x + 24, at.y + sz.y + 8);
    ImGui::Dummy(ImVec2(end.x - at.x, end.y - at.y));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(at, end, u32(p.field), 8);
    dl->AddRect(at, end, u32(p.border), 8, 0, 1);
    dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(at.x + 12, at.y + 4), u32(p.accent), ch.c_str());
  }
}

// Writes decision only on a click, so the caller starts it at None. The enabled flag governs Allow
// alone.
void decision_buttons(bool enabled, Decision& decision) {
  main::ThemePalette p = main::theme_palette();
  impl::FontSize f(15);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  // The same fill serves the normal, hovered and pressed states, so Allow does not change colour
  // under the mouse.
  const main::Rgba fill = enabled ? p.accent : p.faint;
  ImGui::PushStyleColor(ImGuiCol_Button, v4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(fill));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(fill));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(fill));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(enabled ? p.on_accent : p.text_muted));
  if (!enabled) ImGui::BeginDisabled();
  std::string allow = std::string(i18n::tr_literal("Erlauben")) + "##allow";
  bool allowed = ImGui::Button(allow.c_str(), ImVec2(180, 38));
  // Must follow the same condition as BeginDisabled, and come before Decline, which has to stay
  // usable.
  if (!enabled) ImGui::EndDisabled();
  ui::note_item("request.allow");
  g_layout.allow = last_box();
  g_layout.allow_enabled = enabled;
  ImGui::PopStyleColor(5);
  if (allowed && enabled) decision = Decision::Allow;

  // 380 - 360 leaves a gap of 20, so the two buttons fill the area exactly.
  ImGui::SameLine(0, kWidth - 360);
  ImGui::PushStyleColor(ImGuiCol_Button, v4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(p.open));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(p.open));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(p.text));
  std::string decline = std::string(i18n::tr_literal("Ablehnen")) + "##decline";
  if (ImGui::Button(decline.c_str(), ImVec2(180, 38))) decision = Decision::Decline;
  ui::note_item("request.decline");
  g_layout.decline = last_box();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
}

Decision draw_request(const RequestPanel& panel) {
  main::ThemePalette p = main::theme_palette();
  Decision decision = Decision::None;
  ImGui::PushItemWidth(kWidth);
  ImGui::BeginGroup();
  header_row();
  space(10);
  identity_row(panel.identity);
  space(8);
  verification_badge(panel.identity);
  if (!panel.identity.verified && panel.friend_hint) text(11.5f, kWarning, i18n::tr("knock.friend_like"));
  if (panel.password_note) {
    impl::wrapped(11.5f, p.text_muted, i18n::tr_literal("Das Passwort war richtig – bitte bestätige die Verbindung."));
  }
  space(12);
  text(12, p.text_muted, i18n::tr_literal("Sitzungscode"));
  code_boxes(panel.code);
  text(12, p.text_muted, i18n::tr_literal("Vergleiche den Code mit dem Code beim Techniker."));
  space(10);
  // Recorded before drawing, so last_layout() shows the very values the bar uses. With 10 seconds
  // left that is a third, in the warning colour.
  g_layout.bar_fill = countdown_fill(panel.seconds_left);
  g_layout.bar_colour = countdown_warning(panel.seconds_left) ? kWarning : p.accent;
  bar(g_layout.bar_fill, g_layout.bar_colour);
  text(11.5f, p.text_muted, countdown_line(panel.seconds_left, panel.auto_allow));
  space(10);
  decision_buttons(panel.buttons_enabled, decision);
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  // Checked after the group and item width are closed, so ImGui's stacks stay balanced on this
  // return. Escape beats an Allow click from the same frame.
  if (escape_pressed()) return Decision::Decline;
  return decision;
}

}  // namespace confirmui
