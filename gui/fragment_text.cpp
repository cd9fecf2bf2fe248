#include "gui/fragment_text.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace ui_text {

uint32_t straight_color(Rgba c) {
  if (c[3] == 0) return IM_COL32(0, 0, 0, 0);
  auto ch = [&](int i) { return uint32_t(std::min(255, (c[i] * 255 + c[3] / 2) / c[3])); };
  return IM_COL32(ch(0), ch(1), ch(2), c[3]);
}

void label(std::string_view text, float points, Rgba colour) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float before = window->FontWindowScale;
  // The fonts are loaded at one size; the window's font scale gives the point size.
  ImGui::SetWindowFontScale(points / ImGui::GetFont()->FontSize);
  ImGui::PushStyleColor(ImGuiCol_Text, straight_color(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::SetWindowFontScale(before);
}

}  // namespace ui_text
