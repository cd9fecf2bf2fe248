#include "meet/ui/paint.hpp"

#include <imgui_internal.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "meet/ui/layout.hpp"
#include "ui/icons.hpp"
#include "ui/toolkit.hpp"

namespace meetwindow::paint {

namespace {
float px(float size) { return size * ImGui::GetIO().FontGlobalScale; }
}  // namespace

float text_width(std::string_view t, float size) {
  ImFont* f = ui::font_for(ui::Family::Proportional, size);
  return f->CalcTextSizeA(px(size), FLT_MAX, -1, t.data(), t.data() + t.size()).x;
}

float line_height(float size) { return px(size); }

void text(ImDrawList* dl, std::string_view t, float size, Rgba colour, ImVec2 pos, VAlign v) {
  if (!dl || t.empty()) return;
  if (v == VAlign::Centre) pos.y -= px(size) / 2;
  dl->AddText(ui::font_for(ui::Family::Proportional, size), px(size), pos, ui::u32(colour), t.data(),
              t.data() + t.size());
}

void text_centred(ImDrawList* dl, std::string_view t, float size, Rgba colour, ImVec2 c) {
  text(dl, t, size, colour, ImVec2(c.x - text_width(t, size) / 2, c.y), VAlign::Centre);
}

void icon(ImDrawList* dl, std::string_view name, float size, Rgba colour, ImVec2 min) {
  if (!dl) return;
  widgets::paint(dl, widgets::icon(name, size, colour), min);
}

std::string fit_text(std::string_view t, float size, float width) {
  if (text_width(t, size) <= width) return std::string(t);
  // Longest prefix (by characters) that fits with the ellipsis: binary search.
  const size_t n = char_count(t);
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (text_width(ellipsize(t, mid), size) <= width) lo = mid;
    else hi = mid - 1;
  }
  return lo == 0 ? std::string() : ellipsize(t, lo);
}

ImGuiID text_id(std::string_view t) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return ImHashData(t.data(), t.size(), w->IDStack.back());
}

bool button_with_id(std::string_view id_text, ImVec2 size) {
  ImGui::PushOverrideID(text_id(id_text));
  bool clicked = ImGui::InvisibleButton("b", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImGui::PopID();
  return clicked;
}

bool selectable(std::string_view t, bool selected) {
  ImGui::PushOverrideID(text_id(t));
  const float h = ImGui::GetTextLineHeight();
  bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(0, h));
  ImGui::PopID();
  ImVec2 min = ImGui::GetItemRectMin();
  ImGui::GetWindowDrawList()->AddText(min, ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
  return clicked;
}

}  // namespace meetwindow::paint
