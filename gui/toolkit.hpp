// A thin layer over the GUI toolkit for the pages: colours in the palette's
// premultiplied form, text at a given size in a font family, panels and frames
// with fill, stroke and margins, and textures kept in UI memory by URI.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/appearance.hpp"

namespace ui {

using Rgba = main::Rgba;

// Colour × f: each channel (alpha included) multiplied, rounded half up, clamped.
Rgba scale(Rgba c, float f);
// The toolkit's packed colour (straight alpha) of a premultiplied colour.
ImU32 u32(Rgba premultiplied);
ImVec4 vec4(Rgba premultiplied);
constexpr Rgba rgb(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

enum class Family : uint8_t { Proportional, Head, Monospace };

// Registers the fonts of one family, largest or smallest in any order.
void register_font(ImGuiContext* context, Family family, ImFont* font);
void clear_fonts(ImGuiContext* context);
// The best registered font for drawing at `size` points (falls back to the toolkit's current font).
ImFont* font_for(Family family, float size);

// A non-interactive label at `size` points.
ImVec2 text_size(std::string_view text, float size, Family family = Family::Proportional, float wrap = -1);
void label(std::string_view text, float size, Rgba colour, Family family = Family::Proportional);
// A clickable text at `size` points in `colour`, its whole text inside its area; true when clicked.
bool text_link(std::string_view text, float size, Rgba colour, Family family = Family::Proportional);
// A label that wraps at the available width.
void wrapped_label(std::string_view text, float size, Rgba colour, Family family = Family::Proportional);
// The toolkit's default body size in points.
float body_size();

// Vertical space in points.
void space(float points);
void hspace(float points);

struct Margin {
  float left = 0, right = 0, top = 0, bottom = 0;
  static Margin all(float m) { return {m, m, m, m}; }
  static Margin sym(float h, float v) { return {h, h, v, v}; }
};

// Side, top and central panels of the main viewport, in the order side, top,
// central; each returns the content rectangle and must be ended.
struct PanelStyle {
  std::optional<Rgba> fill;  // none: transparent
  Margin margin;
  bool separator = false;
  std::optional<Rgba> separator_colour;
};
void begin_frame_layout();  // resets the free area to the whole viewport
void begin_side_panel(const char* id, float width, const PanelStyle& style);
void begin_top_panel(const char* id, float height, const PanelStyle& style);
void begin_central_panel(const char* id, const PanelStyle& style);
void end_panel();

// A frame around a group of widgets: fill, stroke, radius and inner margin.
struct FrameStyle {
  std::optional<Rgba> fill;
  std::optional<Rgba> stroke;
  float stroke_width = 1;
  float radius = 0;
  Margin margin;
  float min_width = 0;  // the content's width at least (e.g. a card across the column)
};
// A card across the column: the theme's panel and border, radius 10, `margin` inside
// on every side, as wide as the free width less the margins.
FrameStyle card_frame(float margin);
class FrameScope {
 public:
  explicit FrameScope(const FrameStyle& style);
  ~FrameScope();
  FrameScope(const FrameScope&) = delete;
  FrameScope& operator=(const FrameScope&) = delete;
  // The frame's outer rectangle, written when it ends.
  ImVec2* min_out = nullptr;
  ImVec2* max_out = nullptr;

 private:
  FrameStyle style_;
  ImDrawListSplitter splitter_;
  ImVec2 start_;
  ImDrawList* list_ = nullptr;
  float width_ = 0;
  float saved_content_max_x_ = 0, saved_work_max_x_ = 0;
};

// Textures in UI memory, keyed by URI (and pixel size for drawings).
struct TextureRef {
  ImTextureID id = nullptr;
  uint32_t width = 0, height = 0;
};
// A loader turns bytes into RGBA at the requested pixel size; kinds are e.g. "svg".
using ImageLoader = std::function<bool(std::string_view bytes, uint32_t px_w, uint32_t px_h, std::vector<uint8_t>& rgba,
                                       uint32_t& out_w, uint32_t& out_h)>;
// Installs a loader of a kind once per context; false when one was there.
bool install_loader(ImGuiContext* context, std::string_view kind, ImageLoader loader);
size_t loader_count(ImGuiContext* context, std::string_view kind);
// The texture of a URI at a pixel size, rendered by the loader of `kind` on first use.
std::optional<TextureRef> texture_for(std::string_view uri, std::string_view kind, std::string_view bytes,
                                      uint32_t px_w, uint32_t px_h);
// A texture made from RGBA once and kept under a name ("vn_logo", "demo").
std::optional<TextureRef> named_texture(std::string_view name);
TextureRef put_named_texture(std::string_view name, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h);
// Replaces the pixels of a named texture (made when missing).
TextureRef update_named_texture(std::string_view name, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h);
// How many textures the current context holds (cache checks).
size_t texture_count();
// Forgets everything kept for a context (called when it shuts down).
void forget_context(ImGuiContext* context);
// Forgets every texture of a context (its renderer is gone).
void drop_textures(ImGuiContext* context);

// Physical pixels per point of the window drawn now.
void set_pixels_per_point(float ppp);
float pixels_per_point();

// Names of the last drawn items with their rectangles, for UI automation (the
// window writes them to the file named by VN_UI_ITEMS) and for tests.
struct ItemRect {
  float x0, y0, x1, y1;
};
void note_item(std::string_view name);
// The same for a rectangle that is no item (a panel, a drawn border).
void note_rect(std::string_view name, ImVec2 min, ImVec2 max);
// Notes the last item's widget id (note_item does so too); shared_ids() then names the
// items of the frame that ended last whose id another widget of the same window carried
// elsewhere: such a pair answers one click as one, so the second can never be chosen.
void note_id(std::string_view name);
std::vector<std::string> shared_ids();
// A selectable row showing outside text as it is (a toolkit label would stop at "##");
// the caller pushes an ID per row.
bool plain_selectable(std::string_view text, bool selected = false);
// The items of the frame that ended last; begin_items() starts a new frame's list.
void begin_items();
const std::vector<std::pair<std::string, ItemRect>>& last_items();
std::optional<ItemRect> find_item(std::string_view name);

// The pointing-hand pointer while the last item is hovered.
void hand_cursor_on_hover();

}  // namespace ui
