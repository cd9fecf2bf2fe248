/*
 * Prepares an ImGui context with fonts, the SVG loader, language and appearance, and also supplies
 * the window icon. install_style does the font work once per context and repeats the rest on each
 * call. Two function-local statics carry the state: the contexts already styled, and the fonts
 * built in each atlas. A shutdown hook clears a context's traces from them. They are used without
 * a lock, so calls belong on one GUI thread.
 */
#include "gui/style.hpp"

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>
#include <png.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "app/appearance.hpp"
#include "app/i18n.hpp"
#include "base/files.hpp"
#include "gui/icons.hpp"
#include "gui/logo_png.hpp"
#include "gui/svg_render.hpp"
#include "gui/toolkit.hpp"

namespace widgets {

namespace {

// Latin-1, the dashes, bullets, quotes, arrows and the minus sign the texts use.
const ImWchar kGlyphs[] = {0x0020, 0x00FF, 0x0100, 0x017F, 0x2010, 0x2027, 0x2030, 0x203A, 0x2190, 0x2194, 0x2212, 0x2212, 0x2713, 0x2715, 0};

constexpr float kProportionalSizes[] = {14, 12, 17, 22, 28};
constexpr float kHeadSizes[] = {16, 22};
constexpr float kMonoSizes[] = {20};

// Returns the first file with any content; when there is none, used stays as it was.
std::optional<std::string> first_readable(const std::vector<std::filesystem::path>& files,
                                          std::filesystem::path& used) {
  for (const auto& f : files) {
    auto data = base::read_file(f, 64u << 20);
    if (data && !data->empty()) {
      used = f;
      return std::move(*data);
    }
  }
  return std::nullopt;
}

ImFont* add_font(ImFontAtlas* atlas, const std::string& data, float size) {
  // The atlas frees this block itself, with ImGui's allocator, so each size needs its own copy
  // made with MemAlloc.
  void* copy = ImGui::MemAlloc(data.size());
  std::memcpy(copy, data.data(), data.size());
  ImFontConfig cfg;
  cfg.FontNo = 0;
  cfg.FontDataOwnedByAtlas = true;
  return atlas->AddFontFromMemoryTTF(copy, int(data.size()), size, &cfg, kGlyphs);
}

std::unordered_set<ImGuiContext*>& styled() {
  static std::unordered_set<ImGuiContext*> s;
  return s;
}

// The fonts each built atlas holds, by the context that built it: a context that shares
// the atlas (a further window of the same GUI thread) takes them instead of building again.
struct BuiltAtlas {
  ImGuiContext* builder = nullptr;
  StyleReport report;
  std::vector<std::pair<ui::Family, ImFont*>> fonts;
};
std::unordered_map<ImFontAtlas*, BuiltAtlas>& built_atlases() {
  static std::unordered_map<ImFontAtlas*, BuiltAtlas> m;
  return m;
}

StyleReport build_fonts(ImGuiContext* context, ImFontAtlas* atlas, const FontFiles& files) {
  BuiltAtlas built{context, {}, {}};
  StyleReport& rep = built.report;
  auto add = [&](ui::Family family, ImFont* font) {
    ui::register_font(context, family, font);
    if (font) built.fonts.emplace_back(family, font);
  };
  // Clear destroys the atlas's old fonts, so the registered pointers to them are dropped below
  // before new ones are added.
  atlas->Clear();
  atlas->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  ui::clear_fonts(context);
  auto ui_data = first_readable(files.ui, rep.ui_file);
  auto bold_data = first_readable(files.ui_bold, rep.bold_file);
  std::filesystem::path mono_file;
  auto mono_data = first_readable(files.mono, mono_file);
  rep.ui_registered = ui_data.has_value();
  rep.bold_registered = bold_data.has_value();
  // The proportional family: `ui` first, then the toolkit's default font.
  if (ui_data) {
    for (float s : kProportionalSizes) add(ui::Family::Proportional, add_font(atlas, *ui_data, s));
  }
  // Added even when the font files load, because Head and Monospace may still need it as their
  // fallback.
  ImFont* builtin = atlas->AddFontDefault();
  if (!ui_data) add(ui::Family::Proportional, builtin);
  // `head`: the bold face first; without it the proportional fonts.
  if (bold_data) {
    for (float s : kHeadSizes) add(ui::Family::Head, add_font(atlas, *bold_data, s));
  } else if (ui_data) {
    for (float s : kHeadSizes) add(ui::Family::Head, add_font(atlas, *ui_data, s));
  } else {
    add(ui::Family::Head, builtin);
  }
  if (mono_data) {
    for (float s : kMonoSizes) add(ui::Family::Monospace, add_font(atlas, *mono_data, s));
  } else {
    add(ui::Family::Monospace, builtin);
  }
  atlas->Build();
  // rep refers into built, so the report is copied out before built is moved away.
  StyleReport out = rep;
  built_atlases()[atlas] = std::move(built);
  return out;
}

// Makes a context current for one block and restores the previous one on every way out.
struct Scope {
  ImGuiContext* prev;
  explicit Scope(ImGuiContext* c) : prev(ImGui::GetCurrentContext()) { ImGui::SetCurrentContext(c); }
  ~Scope() { ImGui::SetCurrentContext(prev); }
};

}  // namespace

FontFiles FontFiles::defaults() {
  const std::filesystem::path dir = "/usr/share/fonts/truetype/dejavu";
  FontFiles f;
  f.ui = {dir / "DejaVuSans.ttf"};
  f.ui_bold = {dir / "DejaVuSans-Bold.ttf"};
  f.mono = {dir / "DejaVuSansMono.ttf"};
  return f;
}

StyleReport install_style(ImGuiContext* context) { return install_style(context, FontFiles::defaults()); }

StyleReport install_style(ImGuiContext* context, const FontFiles& files) {
  StyleReport rep;
  if (!context) return rep;
  Scope scope(context);
  // The insertion fails for a context seen before, which skips the font work and avoids a second
  // hook.
  if (styled().insert(context).second) {
    // A later context may get the same address: forget this one when it shuts down.
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) {
      styled().erase(c);
      // Only atlases this context built are forgotten; a context that merely took over the fonts
      // leaves the entry for the others.
      std::erase_if(built_atlases(), [c](const auto& a) { return a.second.builder == c; });
      ui::forget_context(c);
    };
    ImGui::AddContextHook(context, &hook);
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    auto shared = built_atlases().find(atlas);
    // Rebuilding a shared atlas would destroy fonts that its builder still uses, so the registered
    // ones are taken over and files is ignored.
    if (!context->FontAtlasOwnedByContext && shared != built_atlases().end()) {
      ui::clear_fonts(context);
      for (auto [family, font] : shared->second.fonts) ui::register_font(context, family, font);
      rep = shared->second.report;
    } else {
      rep = build_fonts(context, atlas, files);
    }
  }
  ui::install_loader(context, "svg", ui::render_svg);
  // Every window starts in the stored language, or the locale's when none is stored.
  main::Appearance look = main::load_appearance();
  i18n::set_language_from_tag(look.lang);
  main::apply_appearance(context, look);
  return rep;
}

// Decodes to RGBA, and gives a single coloured pixel when the data is unreadable or a side is 0 or
// above 4096. That limit caps the buffer at 4096 x 4096 x 4 = 67,108,864 bytes.
main::WindowIcon decode_png_icon(std::span<const uint8_t> png) {
  main::WindowIcon icon;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, png.data(), png.size())) {
    img.format = PNG_FORMAT_RGBA;
    if (img.width > 0 && img.height > 0 && img.width <= 4096 && img.height <= 4096) {
      // PNG_IMAGE_SIZE depends on the format, which therefore has to be set first.
      std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
      if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
        icon.width = img.width;
        icon.height = img.height;
        icon.rgba = std::move(px);
        return icon;
      }
    }
    // Reached when the size is refused or reading fails; after a successful read libpng has
    // already released its state.
    png_image_free(&img);
  }
  icon.width = icon.height = 1;
  icon.rgba = {56, 189, 248, 255};
  return icon;
}

main::WindowIcon window_icon() { return decode_png_icon(logo_png()); }

}  // namespace widgets
