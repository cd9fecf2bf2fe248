/*
 * Converts byte colours for ImGui and draws text at a point size by rescaling the current window's
 * font; text() and wrapped() hold a FontSize, so the former scale returns when they end.
 */
#include "ui/confirmui_text.hpp"

namespace confirmui::impl {

ImU32 u32(const main::Rgba& c) { return IM_COL32(c[0], c[1], c[2], c[3]); }
ImVec4 v4(const main::Rgba& c) { return ImVec4(c[0] / 255.f, c[1] / 255.f, c[2] / 255.f, c[3] / 255.f); }

FontSize::FontSize(float pt) {
  const ImFont* font = ImGui::GetFont();
  // GetFontSize includes the window's own scale; dividing the other factors out leaves that scale
  // for the destructor to restore.
  old = ImGui::GetFontSize() / (font->FontSize * font->Scale * ImGui::GetIO().FontGlobalScale);
  ImGui::SetWindowFontScale(pt / (font->FontSize * font->Scale));
}
FontSize::~FontSize() { ImGui::SetWindowFontScale(old); }

void text(float pt, const main::Rgba& colour, std::string_view s) {
  FontSize f(pt);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopStyleColor();
}

void wrapped(float pt, const main::Rgba& colour, std::string_view s) {
  FontSize f(pt);
  ImGui::PushStyleColor(ImGuiCol_Text, v4(colour));
  // Zero wraps at the right edge of the window's content.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

const ImWchar* glyph_ranges() {
  // Static because ImGui keeps the pointer until the font atlas is built.
  static const ImWchar ranges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2713, 0x2716, 0};
  return ranges;
}

}  // namespace confirmui::impl
