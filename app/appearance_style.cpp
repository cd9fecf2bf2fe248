// The palette and the record turned into the toolkit's style.
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/appearance_style.hpp"

namespace main {
namespace {

// "c x k": each byte of the colour, alpha included, scaled and rounded. The
// result is a premultiplied colour (the dimmed forms are translucent).
Rgba scaled(Rgba c, float k) {
  Rgba out;
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(std::clamp(float(c[i]) * k + 0.5f, 0.0f, 255.0f));
  return out;
}

// The toolkit takes straight alpha.
ImVec4 col(Rgba premultiplied) {
  float a = premultiplied[3] / 255.0f;
  if (a <= 0.0f) return ImVec4(0, 0, 0, 0);
  auto ch = [&](int i) { return std::min(1.0f, premultiplied[i] / 255.0f / a); };
  return ImVec4(ch(0), ch(1), ch(2), a);
}

constexpr Rgba c_rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

struct Scope {
  ImGuiContext* prev;
  explicit Scope(ImGuiContext* c) : prev(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(c); }
  ~Scope() { ImGui::SetCurrentContext(prev); }
};

}  // namespace

void apply_style(ImGuiContext* context, const ThemePalette& p, const Appearance& a) {
  Scope scope(context);
  const bool light = !p.dark;
  const float r = float(a.radius);
  const float widget_r = std::min(r, 4.0f);

  ImGuiStyle st;  // the toolkit's defaults for everything not set below
  if (p.dark) {
    ImGui::StyleColorsDark(&st);
  } else {
    ImGui::StyleColorsLight(&st);
  }
  ImVec4* cl = st.Colors;
  cl[ImGuiCol_Text] = col(p.text);
  cl[ImGuiCol_TextDisabled] = col(scaled(p.text_muted, 0.45f));
  cl[ImGuiCol_WindowBg] = col(p.background);  // panel fill
  cl[ImGuiCol_ChildBg] = col(p.background);
  cl[ImGuiCol_PopupBg] = col(p.panel);  // window fill
  cl[ImGuiCol_Border] = col(p.border);
  cl[ImGuiCol_TableRowBgAlt] = col(p.faint);
  cl[ImGuiCol_ScrollbarBg] = col(p.faint);
  cl[ImGuiCol_FrameBg] = col(p.field);  // text fields
  cl[ImGuiCol_TextSelectedBg] = col(scaled(p.accent, 0.3f));
  cl[ImGuiCol_Separator] = col(p.border);
  cl[ImGuiCol_Button] = col(light ? c_rgb(196, 205, 221) : p.faint);
  cl[ImGuiCol_Header] = col(p.open);
  cl[ImGuiCol_ButtonHovered] = col(scaled(p.accent, 0.45f));
  cl[ImGuiCol_FrameBgHovered] = col(scaled(p.accent, light ? 0.12f : 0.2f));
  cl[ImGuiCol_HeaderHovered] = col(scaled(p.accent, light ? 0.12f : 0.2f));
  cl[ImGuiCol_SeparatorHovered] = col(scaled(p.accent, 0.7f));
  cl[ImGuiCol_ButtonActive] = col(p.accent);
  cl[ImGuiCol_FrameBgActive] = col(scaled(p.accent, 0.3f));
  cl[ImGuiCol_HeaderActive] = col(scaled(p.accent, 0.3f));
  cl[ImGuiCol_SeparatorActive] = col(p.accent);
  cl[ImGuiCol_CheckMark] = col(p.accent);
  cl[ImGuiCol_SliderGrab] = col(p.accent);
  cl[ImGuiCol_SliderGrabActive] = col(p.accent);
  cl[ImGuiCol_TitleBg] = col(p.panel);
  cl[ImGuiCol_TitleBgActive] = col(p.panel);

  st.WindowBorderSize = 1.0f;
  st.PopupBorderSize = 1.0f;
  st.FrameBorderSize = 1.0f;
  st.WindowRounding = r + 4.0f;
  st.PopupRounding = r + 4.0f;
  st.ChildRounding = r + 4.0f;
  st.FrameRounding = widget_r;
  st.GrabRounding = widget_r;
  st.TabRounding = widget_r;
  st.ScrollbarRounding = widget_r;
  st.ItemSpacing = ImVec2(6, 4);
  st.FramePadding = ImVec2(11, 5);
  st.WindowPadding = ImVec2(12, 12);
  ImGui::GetStyle() = st;
  // Body text is 14 px at scale 1; the fonts are loaded at that size.
  ImGui::GetIO().FontGlobalScale = a.scale;
}

bool theme_matches_ui(ImGuiContext* context) {
  if (!context) return false;
  Scope scope(context);
  ThemePalette p = theme_palette();
  auto same = [](const ImVec4& x, const ImVec4& y) { return x.x == y.x && x.y == y.y && x.z == y.z && x.w == y.w; };
  const ImVec4* cl = ImGui::GetStyle().Colors;
  return same(cl[ImGuiCol_WindowBg], col(p.background)) && same(cl[ImGuiCol_FrameBg], col(p.field)) &&
         same(cl[ImGuiCol_Text], col(p.text));
}

}  // namespace main
