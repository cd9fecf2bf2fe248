/*
 * Text and icon helpers that draw through ImGui and, while a sink is set, also log the strings
 * they draw into a MeetLayout. The text helpers shorten their input at a character boundary,
 * record it and then draw it, so the log follows drawing order. Sizes are given unscaled, and px
 * applies the global font scale where this code measures or paints by itself. The clickable
 * helpers derive their IDs from raw text bytes.
 */
#include "meet/ui/paint.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "meet/ui/layout.hpp"
#include "gui/icons.hpp"
#include "gui/toolkit.hpp"

namespace meetwindow::paint {

namespace {
// Not owned: the layout must outlive its use here, and null switches recording off. Each thread
// has its own sink.
thread_local MeetLayout* g_sink = nullptr;
float px(float size) { return size * ImGui::GetIO().FontGlobalScale; }
}  // namespace

void set_sink(MeetLayout* s) { g_sink = s; }
MeetLayout* sink() { return g_sink; }
void record(std::string_view t) {
  // Bounds the log to 100000 entries of at most 4096 bytes each, so very long content cannot make
  // it grow without end.
  if (g_sink && g_sink->texts.size() < 100000) g_sink->texts.emplace_back(t.substr(0, 4096));
}

// Steps back while the first byte left out is a UTF-8 continuation byte, so no character is split.
// For "aé" (61 C3 A9) and a limit of 2, A9 moves the cut to 1, and the result is "a".
std::string_view cap(std::string_view t, size_t bytes) {
  if (t.size() <= bytes) return t;
  size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n);
}

void label(std::string_view t, float size, Rgba colour, ui::Family family) {
  t = cap(t);
  record(t);
  ui::label(t, size, colour, family);
}
void wrapped_label(std::string_view t, float size, Rgba colour, ui::Family family) {
  t = cap(t, 8000);
  record(t);
  ui::wrapped_label(t, size, colour, family);
}
void plain(const char* begin, const char* end) {
  std::string_view t = cap(std::string_view(begin, size_t(end - begin)));
  record(t);
  ImGui::TextUnformatted(t.data(), t.data() + t.size());
}

// Wraps and paints line by line, so only lines in the clip rectangle cost drawing. Lines above it
// are still measured, because the position of later lines depends on them; the loop ends below the
// lower edge.
void wrapped_text(ImDrawList* dl, std::string_view t, float size, Rgba colour, ImVec2 pos, float wrap) {
  if (!dl || t.empty()) return;
  record(t);
  ImFont* f = ui::font_for(ui::Family::Proportional, size);
  const float s = px(size);
  const float line_h = s;  // the font's line advance at this size
  const ImVec4 clip = dl->_ClipRectStack.Size ? dl->_ClipRectStack.back() : ImVec4(-FLT_MAX, -FLT_MAX, FLT_MAX, FLT_MAX);
  const char* p = t.data();
  const char* end = t.data() + t.size();
  float y = pos.y;
  const float scale = s / std::max(f->FontSize, 1.0f);
  while (p < end && y <= clip.w) {
    const char* eol = f->CalcWordWrapPositionA(scale, p, end, std::max(wrap, 1.0f));
    if (eol == p) eol = p + 1;  // always advance
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(eol - p)));
    if (nl) eol = nl;
    std::string_view line = cap(std::string_view(p, size_t(eol - p)));
    if (y + line_h >= clip.y) dl->AddText(f, s, ImVec2(pos.x, y), ui::u32(colour), line.data(), line.data() + line.size());
    y += line_h;
    // Spaces and newlines at the break are swallowed, so an empty line between paragraphs adds no
    // height.
    p = eol;
    while (p < end && (*p == ' ' || *p == '\n')) ++p;
  }
}

float text_width(std::string_view t, float size) {
  t = cap(t);
  ImFont* f = ui::font_for(ui::Family::Proportional, size);
  return f->CalcTextSizeA(px(size), FLT_MAX, -1, t.data(), t.data() + t.size()).x;
}

float line_height(float size) { return px(size); }

void text(ImDrawList* dl, std::string_view t, float size, Rgba colour, ImVec2 pos, VAlign v) {
  if (!dl || t.empty()) return;
  // pos.y is then the middle of the line, so half the scaled height is taken off to get the top
  // edge AddText expects.
  if (v == VAlign::Centre) pos.y -= px(size) / 2;
  t = cap(t);
  record(t);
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
  t = cap(t);
  if (text_width(t, size) <= width) return std::string(t);
  // Longest prefix (by characters) that fits with the ellipsis: binary search.
  const size_t n = char_count(t);
  // A prefix of lo characters is known to fit, and none longer than hi does. Rounding mid up
  // guarantees progress when hi is lo + 1. With 5 characters of which 3 fit, mid is 3 (lo = 3),
  // then 4 (hi = 3), and the search ends.
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (text_width(ellipsize(t, mid), size) <= width) lo = mid;
    else hi = mid - 1;
  }
  // Not even one character fits beside the ellipsis, so nothing is returned.
  return lo == 0 ? std::string() : ellipsize(t, lo);
}

// Hashes every byte, so "###" in a name has no special meaning. The same text twice under one ID
// stack entry gives the same ID, so callers must push something distinct around repeated texts.
ImGuiID text_id(std::string_view t) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  return ImHashData(t.data(), t.size(), w->IDStack.back());
}

// The computed ID is pushed as it is, without being hashed again. The minimum of 1 avoids ImGui's
// assertion on empty buttons.
bool button_with_id(std::string_view id_text, ImVec2 size) {
  ImGui::PushOverrideID(text_id(id_text));
  bool clicked = ImGui::InvisibleButton("b", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  ImGui::PopID();
  return clicked;
}

bool selectable(std::string_view t, bool selected) {
  t = cap(t);
  ImGui::PushOverrideID(text_id(t));
  const float h = ImGui::GetTextLineHeight();
  // The row gets a fixed hidden label and the text is painted over it, so "##" inside t is shown
  // and not cut off as an ID.
  bool clicked = ImGui::Selectable("##row", selected, 0, ImVec2(0, h));
  ImGui::PopID();
  ImVec2 min = ImGui::GetItemRectMin();
  record(t);
  ImGui::GetWindowDrawList()->AddText(min, ImGui::GetColorU32(ImGuiCol_Text), t.data(), t.data() + t.size());
  return clicked;
}

}  // namespace meetwindow::paint
