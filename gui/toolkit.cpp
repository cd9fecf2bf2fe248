/*
 * Draws text, panels and frames through Dear ImGui and keeps fonts, image loaders and textures
 * separately for each ImGui context. Drawing calls act on the current context and window, so both
 * must exist first. A frame starts with begin_frame_layout(); side and top panels then cut strips
 * off a shared free area, the central panel fills what is left, and end_panel() closes them in
 * stack order. Noted items collect in lists for the running frame, which begin_items() turns into
 * the finished lists that find_item() and shared_ids() read.
 */
#include "gui/toolkit.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "app/gui_frame.hpp"

namespace ui {

// Because colours are premultiplied, scaling the four channels together fades the colour without
// shifting its hue: a channel of 255 at f = 0.14 becomes floor(35.7 + 0.5) = 36.
Rgba scale(Rgba c, float f) {
  Rgba out;
  for (size_t i = 0; i < 4; ++i) out[i] = uint8_t(std::clamp(std::floor(float(c[i]) * f + 0.5f), 0.0f, 255.0f));
  return out;
}

// Divides the colour channels by alpha: 64 at alpha 128 comes out as about 0.5. Zero alpha returns
// early to avoid the division, and the cap at 1 covers channels larger than their alpha.
ImVec4 vec4(Rgba p) {
  float a = p[3] / 255.0f;
  if (a <= 0.0f) return ImVec4(0, 0, 0, 0);
  auto ch = [&](int i) { return std::min(1.0f, p[size_t(i)] / 255.0f / a); };
  return ImVec4(ch(0), ch(1), ch(2), a);
}

ImU32 u32(Rgba p) { return ImGui::ColorConvertFloat4ToU32(vec4(p)); }

namespace {

// What is kept for one context. `textures` holds both the sized URI keys of texture_for() and the
// plain names of put_named_texture(), so the two share one key space. std::less<> lets the maps be
// searched by string_view without building a string.
struct ContextUi {
  std::vector<std::pair<Family, ImFont*>> fonts;
  std::map<std::string, ImageLoader, std::less<>> loaders;
  std::map<std::string, size_t, std::less<>> loader_counts;
  std::unordered_map<std::string, TextureRef> textures;
};

// Looking up an unknown context with [] adds an empty entry. References to entries survive later
// insertions, but not forget_context().
std::unordered_map<ImGuiContext*, ContextUi>& contexts() {
  static std::unordered_map<ImGuiContext*, ContextUi> m;
  return m;
}

ContextUi& current() { return contexts()[ImGui::GetCurrentContext()]; }

float g_ppp = 1.0f;

// The free area of the main viewport that the next panel takes from.
ImVec2 free_min, free_max;

// How many style pushes a panel made, so that end_panel() pops exactly as many.
struct PanelScope {
  int colours = 0, vars = 0;
};
std::vector<PanelScope> panel_stack;

// The style values are pushed before Begin(), which reads them while setting up the window, and
// stay pushed until end_panel(). Position and size are set on each call, so the panel follows the
// viewport.
void begin_panel_window(const char* id, ImVec2 pos, ImVec2 size, const PanelStyle& st) {
  PanelScope sc;
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, st.fill ? vec4(*st.fill) : ImVec4(0, 0, 0, 0));
  sc.colours = 1;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(st.margin.left, st.margin.top));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  sc.vars = 3;
  ImGui::Begin(id, nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing);
  panel_stack.push_back(sc);
}

}  // namespace

void register_font(ImGuiContext* context, Family family, ImFont* font) {
  if (font) contexts()[context].fonts.emplace_back(family, font);
}

void clear_fonts(ImGuiContext* context) { contexts()[context].fonts.clear(); }

// Prefers the smallest font that is at least `size`, so glyphs are shrunk rather than enlarged.
// With fonts of 14, 20 and 32, a size of 15.5 picks 20 and a size of 40 falls back to 32. A family
// without fonts borrows from Proportional; the recursion ends there, because Proportional itself
// falls through to the toolkit's font.
ImFont* font_for(Family family, float size) {
  auto& fonts = current().fonts;
  ImFont* best = nullptr;
  ImFont* largest = nullptr;
  for (auto& [f, font] : fonts) {
    if (f != family) continue;
    if (!largest || font->FontSize > largest->FontSize) largest = font;
    if (font->FontSize >= size - 0.01f && (!best || font->FontSize < best->FontSize)) best = font;
  }
  if (best) return best;
  if (largest) return largest;
  if (family != Family::Proportional) return font_for(Family::Proportional, size);
  return ImGui::GetFont();
}

float body_size() { return 14.0f; }

namespace {

// Sets the current font so that text comes out at `size` points (times the global scale).
struct SizedFont {
  // Holds the font and window scale for one scope. The destructor restores both, so the object
  // must end in the window where it was made.
  ImGuiWindow* window;
  float old_scale;
  SizedFont(Family family, float size) : window(ImGui::GetCurrentWindow()), old_scale(window->FontWindowScale) {
    ImFont* f = font_for(family, size);
    ImGui::PushFont(f);
    float parent = window->ParentWindow ? window->ParentWindow->FontWindowScale : 1.0f;
    float base = f->FontSize * f->Scale;
    // ImGui multiplies the font's base size by this window's scale and its parent's, so both are
    // divided out: a font of 20 under a parent scale of 1 needs 0.7 to come out at 14. The global
    // scale still applies on top. The lower bounds prevent division by zero.
    ImGui::SetWindowFontScale(size / std::max(base, 1.0f) / std::max(parent, 0.01f));
  }
  ~SizedFont() {
    ImGui::SetWindowFontScale(old_scale);
    ImGui::PopFont();
  }
};

}  // namespace

// Measures at the final size directly, without changing the window's font. The result already
// includes the global scale; a `wrap` of zero or less means no wrapping.
ImVec2 text_size(std::string_view text, float size, Family family, float wrap) {
  ImFont* f = font_for(family, size);
  float px = size * ImGui::GetIO().FontGlobalScale;
  return f->CalcTextSizeA(px, FLT_MAX, wrap, text.data(), text.data() + text.size());
}

bool text_link(std::string_view text, float size, Rgba colour, Family family) {
  SizedFont sf(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour));
  // Measured with the font it is drawn in, so no letter is clipped off the end.
  std::string t(text);
  // The last argument of CalcTextSize leaves out what follows "##", matching what Selectable
  // shows.
  bool clicked = ImGui::Selectable(t.c_str(), false, 0, ImGui::CalcTextSize(t.c_str(), nullptr, true));
  ImGui::PopStyleColor();
  return clicked;
}

void label(std::string_view text, float size, Rgba colour, Family family) {
  SizedFont sf(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void wrapped_label(std::string_view text, float size, Rgba colour, Family family) {
  SizedFont sf(family, size);
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(colour));
  // Zero wraps at the right edge of the window's work area, which FrameScope narrows for content
  // inside a frame.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// ImGui adds the item spacing after the Dummy, so it is subtracted here: 10 points at a spacing of
// 4 make a Dummy of 6. Requests below the spacing still advance by the full spacing.
void space(float points) { ImGui::Dummy(ImVec2(0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y))); }

void hspace(float points) {
  ImGui::Dummy(ImVec2(points, 0));
  ImGui::SameLine(0, 0);
}

// Must run before a frame's panels, because they shrink this area as they are placed.
void begin_frame_layout() {
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  free_min = vp->WorkPos;
  free_max = ImVec2(vp->WorkPos.x + vp->WorkSize.x, vp->WorkPos.y + vp->WorkSize.y);
}

// The position is taken before the free area moves right by `width`, so further side panels line
// up from left to right.
void begin_side_panel(const char* id, float width, const PanelStyle& st) {
  ImVec2 pos = free_min;
  ImVec2 size(width, free_max.y - free_min.y);
  free_min.x += width;
  begin_panel_window(id, pos, size, st);
  if (st.separator) {
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x + width - 0.5f, pos.y), ImVec2(pos.x + width - 0.5f, pos.y + size.y),
                                        u32(st.separator_colour.value_or(rgb(60, 60, 60))), 1.0f);
  }
}

// Spans the width that is still free: after a side panel of 200 in a viewport of 1000 it is 800
// wide. Calling it before the side panel would make it span the full width.
void begin_top_panel(const char* id, float height, const PanelStyle& st) {
  ImVec2 pos = free_min;
  ImVec2 size(free_max.x - free_min.x, height);
  free_min.y += height;
  begin_panel_window(id, pos, size, st);
  if (st.separator) {
    ImGui::GetWindowDrawList()->AddLine(ImVec2(pos.x, pos.y + height - 0.5f), ImVec2(pos.x + size.x, pos.y + height - 0.5f),
                                        u32(st.separator_colour.value_or(rgb(60, 60, 60))), 1.0f);
  }
}

// Takes the remaining area without reducing it, so it belongs after the side and top panels.
void begin_central_panel(const char* id, const PanelStyle& st) {
  begin_panel_window(id, free_min, ImVec2(free_max.x - free_min.x, free_max.y - free_min.y), st);
}

// The pops come after End() because the pushes were made before Begin(), outside the panel's own
// window.
void end_panel() {
  ImGui::End();
  if (panel_stack.empty()) return;
  PanelScope sc = panel_stack.back();
  panel_stack.pop_back();
  ImGui::PopStyleVar(sc.vars);
  ImGui::PopStyleColor(sc.colours);
}

// Reads the free width at the cursor, so call it in the window and at the place where the card
// will be drawn. With 400 free and a margin of 12, min_width is 376.
FrameStyle card_frame(float margin) {
  auto p = main::theme_palette();
  FrameStyle fs;
  fs.fill = p.panel;
  fs.stroke = p.border;
  fs.radius = 10;
  fs.margin = Margin::all(margin);
  fs.min_width = ImGui::GetContentRegionAvail().x - 2 * margin;
  return fs;
}

// The background's height is known only once the content is laid out, so content goes to channel 1
// and the destructor paints the background into channel 0 beneath it. The outer group makes the
// whole frame one item; the inner one measures the content. Nested scopes must close in reverse
// order, in the same window.
FrameScope::FrameScope(const FrameStyle& style) : style_(style) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  list_ = w->DrawList;
  start_ = ImGui::GetCursorScreenPos();
  width_ = std::max(style_.min_width, 0.0f);
  splitter_.Split(list_, 2);
  splitter_.SetCurrentChannel(list_, 1);
  ImGui::BeginGroup();
  // The content's right edge: the frame's width minus its margin.
  saved_content_max_x_ = w->ContentRegionRect.Max.x;
  saved_work_max_x_ = w->WorkRect.Max.x;
  if (width_ > 0) {
    // The width is the outer one, so just the right margin comes off: a start of 100, a width of
    // 300 and a margin of 10 end the content at 390. With no width the limits stay as they were
    // and the frame hugs its content.
    float right = start_.x + width_ - style_.margin.right;
    w->ContentRegionRect.Max.x = right;
    w->WorkRect.Max.x = right;
  }
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style_.margin.left, start_.y + style_.margin.top));
  ImGui::BeginGroup();
}

FrameScope::~FrameScope() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::EndGroup();
  // Ending the inner group makes it the last item, so this is the extent of the content.
  ImVec2 inner_max = ImGui::GetItemRectMax();
  w->ContentRegionRect.Max.x = saved_content_max_x_;
  w->WorkRect.Max.x = saved_work_max_x_;
  // The wider of content and minimum width wins: content ending at 250 with a margin of 10 gives
  // 260, but a start of 100 plus a width of 300 gives 400.
  ImVec2 outer_max(std::max(inner_max.x + style_.margin.right, start_.x + width_), inner_max.y + style_.margin.bottom);
  splitter_.SetCurrentChannel(list_, 0);
  if (style_.fill) list_->AddRectFilled(start_, outer_max, u32(*style_.fill), style_.radius);
  if (style_.stroke && style_.stroke_width > 0) {
    // Moves the border inward by half its thickness, so that it stays within the frame's
    // rectangle.
    float h = style_.stroke_width / 2;
    list_->AddRect(ImVec2(start_.x + h, start_.y + h), ImVec2(outer_max.x - h, outer_max.y - h), u32(*style_.stroke),
                   style_.radius, 0, style_.stroke_width);
  }
  splitter_.Merge(list_);
  // Going back to the start and reserving the full outer size makes the outer group cover the
  // margins too. After EndGroup() the frame is the last item, which is what card() tests for
  // hovering.
  ImGui::SetCursorScreenPos(start_);
  ImGui::Dummy(ImVec2(outer_max.x - start_.x, outer_max.y - start_.y));
  ImGui::EndGroup();
  if (min_out) *min_out = start_;
  if (max_out) *max_out = outer_max;
}

// A loader already installed is kept and the new one dropped, so the count does not rise on a
// repeated call.
bool install_loader(ImGuiContext* context, std::string_view kind, ImageLoader loader) {
  auto& c = contexts()[context];
  auto it = c.loaders.find(kind);
  if (it != c.loaders.end()) return false;
  c.loaders.emplace(std::string(kind), std::move(loader));
  c.loader_counts[std::string(kind)]++;
  return true;
}

size_t loader_count(ImGuiContext* context, std::string_view kind) {
  auto& c = contexts()[context];
  auto it = c.loader_counts.find(kind);
  return it == c.loader_counts.end() ? 0 : it->second;
}

// Keys look like "name@32x32". Neither `kind` nor `bytes` is part of the key, so a cached entry is
// returned even when they differ. Without a loader nothing is cached, and a later call can succeed
// once one is installed.
std::optional<TextureRef> texture_for(std::string_view uri, std::string_view kind, std::string_view bytes,
                                      uint32_t px_w, uint32_t px_h) {
  auto& c = current();
  std::string key(uri);
  key += '@';
  key += std::to_string(px_w);
  key += 'x';
  key += std::to_string(px_h);
  if (auto it = c.textures.find(key); it != c.textures.end()) return it->second;
  auto lit = c.loaders.find(kind);
  if (lit == c.loaders.end()) return std::nullopt;
  std::vector<uint8_t> rgba;
  uint32_t w = 0, h = 0;
  TextureRef ref;
  if (lit->second(bytes, px_w, px_h, rgba, w, h) && w > 0 && h > 0) {
    ref.id = reinterpret_cast<ImTextureID>(uintptr_t(main::create_texture(rgba.data(), w, h)));
    ref.width = w;
    ref.height = h;
  }
  // A failed rendering is stored as well, with a null id, so the loader does not run again for it
  // in later frames.
  c.textures.emplace(std::move(key), ref);
  return ref;
}

std::optional<TextureRef> named_texture(std::string_view name) {
  auto& c = current();
  if (auto it = c.textures.find(std::string(name)); it != c.textures.end()) return it->second;
  return std::nullopt;
}

TextureRef put_named_texture(std::string_view name, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  TextureRef ref;
  ref.id = reinterpret_cast<ImTextureID>(uintptr_t(main::create_texture(rgba.data(), w, h)));
  ref.width = w;
  ref.height = h;
  current().textures[std::string(name)] = ref;
  return ref;
}

TextureRef update_named_texture(std::string_view name, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
  auto existing = named_texture(name);
  // A missing entry, or one with a null id, has no texture to update and gets a new one. Otherwise
  // the id is kept, so copies of it still refer to the same texture.
  if (!existing || !existing->id) return put_named_texture(name, rgba, w, h);
  main::update_texture(uint64_t(reinterpret_cast<uintptr_t>(existing->id)), rgba.data(), w, h);
  TextureRef ref{existing->id, w, h};
  current().textures[std::string(name)] = ref;
  return ref;
}

size_t texture_count() { return current().textures.size(); }

void drop_textures(ImGuiContext* context) { contexts()[context].textures.clear(); }

// Entries are keyed by address, and a later context may be created at the same one; erasing keeps
// it from inheriting old fonts and textures.
void forget_context(ImGuiContext* context) { contexts().erase(context); }

void set_pixels_per_point(float ppp) { g_ppp = ppp > 0 ? ppp : 1.0f; }
float pixels_per_point() { return g_ppp; }

namespace {
std::vector<std::pair<std::string, ItemRect>> items_now, items_last;

struct IdNote {
  ImGuiID window = 0, id = 0;
  ItemRect rect;
  std::string name;
};
std::vector<IdNote> ids_now, ids_last;
}  // namespace

void note_id(std::string_view name) {
  ImGuiContext& g = *GImGui;
  const ImGuiID id = g.LastItemData.ID;
  // Items without an id, such as plain text, cannot clash. The cap bounds the list if
  // begin_items() is not called.
  if (id == 0 || !g.CurrentWindow || ids_now.size() > 100000) return;
  ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  ids_now.push_back({g.CurrentWindow->ID, id, ItemRect{a.x, a.y, b.x, b.y}, std::string(name)});
}

// Remembers the first note for each window and id, then reports later ones at another rectangle:
// "a" at y = 10 and "b" at y = 40 with one id give "a / b". The pointers stay valid because
// ids_last is not changed here.
std::vector<std::string> shared_ids() {
  std::vector<std::string> out;
  std::map<std::pair<ImGuiID, ImGuiID>, const IdNote*> first;
  for (const IdNote& n : ids_last) {
    auto [at, fresh] = first.emplace(std::pair{n.window, n.id}, &n);
    // The same widget noted twice (under two names) stays where it is.
    const ItemRect& r = at->second->rect;
    if (!fresh && (r.x0 != n.rect.x0 || r.y0 != n.rect.y0 || r.x1 != n.rect.x1 || r.y1 != n.rect.y1))
      out.push_back(at->second->name + " / " + n.name);
  }
  return out;
}

void note_item(std::string_view name) {
  note_rect(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  note_id(name);
}

void note_rect(std::string_view name, ImVec2 a, ImVec2 b) {
  items_now.emplace_back(std::string(name), ItemRect{a.x, a.y, b.x, b.y});
}

// The fixed hidden label keeps `text` out of the id, and the text is then painted over the row at
// the position saved beforehand. The width is at least 1 because Selectable takes 0 to mean the
// full available width.
bool plain_selectable(std::string_view text, bool selected) {
  ImVec2 at = ImGui::GetCursorScreenPos();
  ImVec2 size(std::max(ImGui::CalcTextSize(text.data(), text.data() + text.size()).x, 1.0f), ImGui::GetTextLineHeight());
  bool picked = ImGui::Selectable("##pick", selected, 0, size);
  ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  return picked;
}

// Call once per frame; a second call would replace the finished lists with whatever was noted
// since the first. The clear() calls are needed because a moved-from vector has no guaranteed
// content.
void begin_items() {
  items_last = std::move(items_now);
  items_now.clear();
  ids_last = std::move(ids_now);
  ids_now.clear();
}

const std::vector<std::pair<std::string, ItemRect>>& last_items() { return items_last; }

// Searches the finished frame, so items noted since begin_items() are not found yet. Of several
// items with one name, the first noted wins.
std::optional<ItemRect> find_item(std::string_view name) {
  for (const auto& [n, r] : items_last) {
    if (n == name) return r;
  }
  return std::nullopt;
}

void hand_cursor_on_hover() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

}  // namespace ui
