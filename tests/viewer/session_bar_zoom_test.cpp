// The view menu's zoom steps show their whole text in the program's real fonts.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>

#include "tests/viewer/headless_session.hpp"
#include "gui/style.hpp"
#include "viewer/session_bar.hpp"

namespace {

using namespace app_session;

struct StyledBar : testsupport::Headless {
  ImVec2 mouse{640, 400};
  bool down = false;
  StyledBar() {
    widgets::install_style(ctx);
    unsigned char* px;
    int w, h;
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&px, &w, &h);
  }
  void frame(std::vector<InputEvent> events = {}) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    Headless::frame(events);
  }
  std::optional<Rect> rect(const std::string& name) {
    auto it = v.control_rects.find(name);
    if (it == v.control_rects.end()) return std::nullopt;
    return it->second;
  }
  bool click(const std::string& name) {
    frame();
    auto r = rect(name);
    if (!r) return false;
    Point c{(r->x0 + r->x1) / 2, (r->y0 + r->y1) / 2};
    mouse = ImVec2(c.x, c.y);
    frame();
    down = true;
    frame({in::PointerButton{c, 0, true}});
    down = false;
    frame({in::PointerButton{c, 0, false}});
    return true;
  }
};

// Glyphs of `text` drawn whole in `colour` inside the item's area. A glyph cut at the
// item's end is drawn with a shortened texture span (the toolkit clips it on the CPU),
// so each drawn glyph is compared with its font's own glyph.
size_t whole_glyphs_in(const Rect& r, ImU32 colour, const std::string& text) {
  size_t whole = 0;
  const ImDrawData* d = ImGui::GetDrawData();
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  for (int l = 0; l < d->CmdListsCount; ++l) {
    const auto& vb = d->CmdLists[l]->VtxBuffer;
    // Text quads come as runs of four vertices of the text colour.
    for (int at = 0; at < vb.Size;) {
      if (vb[at].col != colour) {
        ++at;
        continue;
      }
      int end = at;
      while (end < vb.Size && vb[end].col == colour) ++end;
      for (int q = at; q + 3 < end; q += 4) {
        const ImDrawVert& tl = vb[q];
        const ImDrawVert& br = vb[q + 2];
        if (tl.pos.x < r.x0 - 0.5f || tl.pos.x >= r.x1 || tl.pos.y < r.y0 - 1 || br.pos.y > r.y1 + 1) continue;
        for (const ImFont* f : atlas->Fonts) {
          bool found = false;
          for (char c : text) {
            const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(c));
            if (!g || std::abs(g->U0 - tl.uv.x) > 1e-6f || std::abs(g->V0 - tl.uv.y) > 1e-6f) continue;
            found = true;
            if (br.uv.x >= g->U1 - 1e-6f) ++whole;
            break;
          }
          if (found) break;
        }
      }
      at = end;
    }
  }
  return whole;
}

TEST(SessionBarZoom, EveryZoomStepShowsItsWholeText) {
  StyledBar b;
  b.frame();
  ASSERT_TRUE(b.click("ansicht"));
  b.frame();
  ImGui::Render();
  const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
  struct Step {
    const char* control;
    const char* text;
    size_t glyphs;  // without the space
  } steps[] = {{"zoom50", "50 %", 3}, {"zoom75", "75 %", 3}, {"zoom100", "100 %", 4}, {"zoom150", "150 %", 4},
               {"zoom200", "200 %", 4}};
  for (const auto& s : steps) {
    auto r = b.rect(s.control);
    ASSERT_TRUE(r) << s.control << " not drawn";
    EXPECT_EQ(whole_glyphs_in(*r, text, s.text), s.glyphs) << s.control;
  }
}

}  // namespace
