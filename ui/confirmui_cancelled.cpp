// The cancelled screen of the confirmation window: shown when the viewer
// withdrew the request before it was answered, closing itself after 4 s.
#include <imgui.h>

#include <algorithm>

#include "app/i18n.hpp"
#include "ui/confirmui_cancelled.hpp"
#include "ui/confirmui_text.hpp"
#include "ui/page_pieces.hpp"

namespace confirmui {

namespace {
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }
}  // namespace

uint64_t closes_in(uint64_t elapsed_ms) { return elapsed_ms <= 4000 ? (4999 - elapsed_ms) / 1000 : 0; }

bool draw_cancelled(const ViewerIdentity& id, std::string_view time_text, uint64_t elapsed_ms) {
  main::ThemePalette p = main::theme_palette();
  ImGui::BeginGroup();
  header_row();
  space(22);
  pieces::cancelled_view(id, time_text, impl::area_width());
  space(22);
  impl::bar_row(1.0f - float(std::min<uint64_t>(elapsed_ms, 4000)) / 4000.0f, p.text_muted);
  impl::text(11.5f, p.text_muted, i18n::tr_fmt("Schließt automatisch in {} s", closes_in(elapsed_ms)));
  space(12);
  bool closed = pieces::close_button(impl::area_width());
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  impl::record_close({a.x, a.y, b.x, b.y});
  ImGui::EndGroup();
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false) ||
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false)) {
    closed = true;
  }
  return closed;
}

}  // namespace confirmui
