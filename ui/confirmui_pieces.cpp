// The pieces the request panel and the cancelled screen share.
#include <imgui.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "ui/confirmui.hpp"
#include "ui/confirmui_text.hpp"
#include "ui/page_pieces.hpp"

namespace confirmui {

namespace impl {
// Defined in confirmui_request.cpp beside the layout record, so a close button drawn here ends up
// in what last_layout() returns.
void bar_row(float fill, const main::Rgba& colour);
void record_close(Box b);
float area_width();
}  // namespace impl

using impl::text;
using impl::u32;
using impl::v4;

namespace {

void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Centred in the area, wrapped when longer than it.
void centred(float pt, const main::Rgba& colour, std::string_view s) {
  // The size is set before measuring, because CalcTextSize uses the font scale in force.
  impl::FontSize f(pt);
  float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
  float area = impl::area_width();
  // Text 200 wide in the 380 area moves right by 90. Text as wide as the area or wider stays at
  // the left edge and wraps at the position set below.
  if (w < area) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (area - w) / 2);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + area);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

}  // namespace

void brand_label() {
  main::ThemePalette p = main::theme_palette();
  impl::FontSize f(12);
  float w = ImGui::CalcTextSize(kBrand.data(), kBrand.data() + kBrand.size()).x;
  float left = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMin().x;
  float right = std::min(left + impl::area_width(), ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x);
  // Right-aligned to the nearer of the area's and the window content's right edge, but not moved
  // left of the cursor, so it does not run over what already stands on the line.
  float x = std::max(ImGui::GetCursorScreenPos().x, right - w);
  ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(p.text_muted));
  ImGui::TextUnformatted(kBrand.data(), kBrand.data() + kBrand.size());
  ImGui::PopStyleColor();
}

// The email gets a line of its own only beside a name. An organisation's name is preferred to its
// number, and number 0 without a name prints nothing.
void identity_lines(const ViewerIdentity& id) {
  main::ThemePalette p = main::theme_palette();
  text(20, p.text, ViewerIdentity::display_name(id));
  if (!id.name.empty() && !id.email.empty()) text(13, p.text, id.email);
  if (!id.org_name.empty()) {
    text(13, p.text, id.org_name);
  } else if (id.org != 0) {
    text(13, p.text, i18n::tr_fmt("Organisation {}", id.org));
  }
}

// Sets clicked to true on a click and otherwise leaves it alone, so the caller must start it at
// false.
void close_button(bool& clicked) {
  main::ThemePalette p = main::theme_palette();
  impl::FontSize f(15);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_Button, v4(p.faint));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(p.open));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(p.open));
  ImGui::PushStyleColor(ImGuiCol_Border, v4(p.border));
  ImGui::PushStyleColor(ImGuiCol_Text, v4(p.text));
  float area = impl::area_width();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (area - 200) / 2);
  // ImGui hides what follows ## but counts it in the button's ID.
  std::string label = std::string(i18n::tr_literal("Schließen")) + "##close";
  if (ImGui::Button(label.c_str(), ImVec2(200, 38))) clicked = true;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  impl::record_close({a.x, a.y, b.x, b.y});
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
}

void cancelled_message(const ViewerIdentity& id, std::string_view time_text) {
  main::ThemePalette p = main::theme_palette();
  float area = impl::area_width();
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (area - 64) / 2);
  ImVec2 at = ImGui::GetCursorScreenPos();
  // Draw-list calls do not move the layout cursor, so the Dummy reserves the 64 x 64 square that
  // the circle and cross are painted into.
  ImGui::Dummy(ImVec2(64, 64));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c(at.x + 32, at.y + 32);
  main::Rgba soft = kWarning;
  // Gives 41 of 255: 255 * 0.16 is 40.8, and adding 0.5 before the cast rounds to the nearest
  // value.
  soft[3] = uint8_t(255 * 0.16f + 0.5f);
  dl->AddCircleFilled(c, 32, u32(soft), 48);
  dl->AddCircle(c, 31, u32(kWarning), 48, 2);
  dl->AddLine(ImVec2(c.x - 11, c.y - 11), ImVec2(c.x + 11, c.y + 11), u32(kWarning), 4);
  dl->AddLine(ImVec2(c.x + 11, c.y - 11), ImVec2(c.x - 11, c.y + 11), u32(kWarning), 4);
  space(16);
  centred(20, p.text, i18n::tr_literal("Fernsteuerungsanfrage abgebrochen"));
  space(6);
  centred(14, p.text, pieces::cancelled_text(id));
  if (!time_text.empty()) {
    space(2);
    centred(12, p.text, i18n::tr_fmt("um {} Uhr", time_text));
  }
  space(4);
  centred(12, p.text_muted, i18n::tr_literal("Es wurde keine Verbindung hergestellt."));
}

// Rounds up: 1 ms gives 4998 / 1000 = 4, 1000 ms gives 3, 3999 ms gives 1 and 4000 ms gives 0. The
// guard keeps the unsigned subtraction from wrapping for larger values.
uint64_t closes_in(uint64_t elapsed_ms) { return elapsed_ms <= 4000 ? (4999 - elapsed_ms) / 1000 : 0; }

// Reports only the person's wish to close; PromptApp::update applies the 4000 ms timeout itself.
bool draw_cancelled(const ViewerIdentity& id, std::string_view time_text, uint64_t elapsed_ms) {
  main::ThemePalette p = main::theme_palette();
  bool closed = false;
  ImGui::BeginGroup();
  header_row();
  space(22);
  cancelled_message(id, time_text);
  space(22);
  // 1000 ms leaves a fill of 0.75. The clamp holds it at 0 instead of going negative once the time
  // is over.
  impl::bar_row(1.0f - float(std::min<uint64_t>(elapsed_ms, 4000)) / 4000.0f, p.text_muted);
  text(11.5f, p.text_muted, i18n::tr_fmt("Schließt automatisch in {} s", closes_in(elapsed_ms)));
  space(12);
  close_button(closed);
  ImGui::EndGroup();
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
    closed = true;
  }
  return closed;
}

}  // namespace confirmui
