/*
 * Keeps the user's appearance record and the process-wide palette and audio values derived from
 * it. A record comes from the file through parse_appearance, which repairs it field by field, and
 * takes effect through apply_appearance; save_appearance also updates the caller's copy and writes
 * the file. Other threads read the results through the getters at the end, which return copies, so
 * no caller holds a lock. The palette and the two device names each have their own lock, and the
 * two switches are atomics.
 */
#include "app/appearance.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "app/appearance_style.hpp"
#include "app/config_dir.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/registry.hpp"

namespace main {
namespace {

using nlohmann::json;

// 1 MiB (1,048,576 bytes), the limit passed when appearance.json is read.
constexpr uint64_t kFileCap = 1u << 20;

// The order must match the members of ThemePalette: the colours share one type, so two swapped
// ones would still compile.
ThemePalette make(Rgba bg, Rgba panel, Rgba faint, Rgba open, Rgba field, Rgba border, Rgba accent, Rgba on_accent,
                  Rgba violet, Rgba green, Rgba muted, Rgba text, bool dark, std::array<uint8_t, 3> flags) {
  return {bg, panel, faint, open, field, border, accent, on_accent, violet, green, muted, text, dark, flags};
}

constexpr Rgba c(uint8_t r, uint8_t g, uint8_t b) { return {r, g, b, 255}; }

std::shared_mutex palette_mutex;
// Set during static initialisation, which works because theme_presets builds its list on first
// call instead of relying on another global.
ThemePalette current_palette = preset_palette("dunkel");

// The switches and device names are set one after another, so a reader may briefly see a new
// switch with the old device.
std::atomic<bool> mic_on{false}, snd_on{false};
std::shared_mutex mic_mutex, spk_mutex;
std::optional<std::string> mic_dev, spk_dev;

// Treats an empty device name like an unset one, so the getters never return an empty string.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values other than EOF, and a plain char
  // may be negative for bytes above 127.
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

const std::vector<ThemePreset>& theme_presets() {
  static const std::vector<ThemePreset> presets = {
      {"hell", "Hell",
       make(c(244, 246, 251), c(255, 255, 255), c(239, 242, 249), c(228, 237, 255), c(255, 255, 255),
            c(221, 227, 238), c(11, 92, 255), c(255, 255, 255), c(124, 58, 237), c(20, 157, 82), c(103, 112, 133),
            c(24, 32, 48), false, {0, 0, 0})},
      {"dunkel", "Dunkel",
       make(c(19, 21, 27), c(27, 30, 38), c(35, 39, 49), c(43, 49, 64), c(21, 24, 31), c(45, 50, 61),
            c(47, 134, 255), c(255, 255, 255), c(139, 92, 246), c(34, 197, 94), c(154, 163, 181), c(232, 235, 243),
            true, {0, 0, 0})},
      {"navy", "Quarnel Navy",
       make(c(7, 9, 15), c(14, 18, 32), c(18, 23, 40), c(22, 30, 54), c(10, 14, 26), c(30, 37, 56), c(56, 189, 248),
            c(7, 9, 15), c(139, 92, 246), c(34, 197, 94), c(139, 149, 171), c(231, 235, 243), true, {1, 0, 0})},
      {"gruen", "Pendrilo",
       make(c(7, 9, 15), c(13, 17, 23), c(18, 23, 31), c(22, 29, 38), c(10, 13, 18), c(29, 35, 44), c(27, 217, 106),
            c(7, 9, 15), c(168, 85, 247), c(27, 217, 106), c(139, 149, 159), c(231, 235, 240), true, {0, 0, 0})},
  };
  return presets;
}

ThemePalette preset_palette(std::string_view id) {
  for (const ThemePreset& p : theme_presets()) {
    if (p.id == id) return p.palette;
  }
  // Index 1 is "dunkel"; reordering the list changes this fallback.
  return theme_presets()[1].palette;
}

ThemePalette palette_for(const Appearance& a) {
  ThemePalette p = preset_palette(a.preset);
  if (a.accent) {
    auto [r, g, b] = *a.accent;
    p.accent = {r, g, b, 255};
    // Weighted brightness from 0 to 255, where green counts most. Accent (56, 189, 248) gives
    // about 156 and gets dark text; (27, 217, 106) gives about 147.5 and gets white. Without a
    // custom accent the preset's own text colour stays.
    float lum = 0.299f * float(r) + 0.587f * float(g) + 0.114f * float(b);
    p.on_accent = lum > 150.0f ? Rgba{16, 20, 28, 255} : Rgba{255, 255, 255, 255};
  }
  return p;
}

// The user's LocaleName from the registry stand-in; without one, LANG.
std::string user_locale_name() {
  namespace reg = platform::registry;
  if (auto name = reg::read_string(reg::Hive::CurrentUser, "Control Panel\\International", "LocaleName"))
    return lower(*name);
  const char* lang = std::getenv("LANG");
  return lower(lang ? lang : "");
}

Appearance Appearance::defaults() {
  Appearance a;
  std::string loc = user_locale_name();
  // The name is already lower-cased, so "de-AT" matches. An unknown locale gives "de", while any
  // other one, such as "fr_FR", gives "en".
  a.lang = loc.empty() || loc.starts_with("de") ? "de" : "en";
  return a;
}

// Compares all fields, the scale exactly; a field added to Appearance must be added here too. An
// unset device and an empty one count as different.
bool Appearance::eq(const Appearance& a, const Appearance& b) {
  return a.preset == b.preset && a.accent == b.accent && a.scale == b.scale && a.radius == b.radius &&
         a.lang == b.lang && a.mic_on == b.mic_on && a.snd_on == b.snd_on && a.mic_dev == b.mic_dev &&
         a.spk_dev == b.spk_dev;
}

// Starts from the defaults and overwrites a field when its value has the right type, so one bad
// entry does not cost the others. Invalid UTF-8, malformed JSON or a top level that is not an
// object gives the defaults as a whole.
Appearance parse_appearance(std::string_view text) {
  Appearance a = Appearance::defaults();
  if (!base::is_valid_utf8(text)) return a;
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // With exceptions off, a failed parse yields a discarded value, which the is_object test below
  // turns away.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return a;

  if (auto it = j.find("preset"); it != j.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "dunkel" || s == "gruen" || s == "hell" || s == "navy") a.preset = s;
  }
  if (auto it = j.find("accent"); it != j.end() && it->is_array() && it->size() == 3) {
    // An element that is negative, fractional or not a number stays 0, and larger ones stop at
    // 255: [300, -5, 12.7] becomes (255, 0, 0). An array of another length leaves the accent
    // unset.
    std::array<uint8_t, 3> rgb{};
    for (size_t i = 0; i < 3; ++i) {
      const json& e = (*it)[i];
      if (e.is_number_unsigned()) {
        // Capped before narrowing, since 256 cast straight to a byte would wrap to 0.
        rgb[i] = uint8_t(std::min<uint64_t>(e.get<uint64_t>(), 255));
      } else if (e.is_number_integer() && e.get<int64_t>() >= 0) {
        rgb[i] = uint8_t(std::min<int64_t>(e.get<int64_t>(), 255));
      }
    }
    a.accent = rgb;
  }
  // The result lies between 0.85 and 1.35: a stored 5 becomes 2.0 and then 1.35.
  if (auto it = j.find("scale"); it != j.end() && it->is_number()) {
    // Clamped before narrowing: a huge double does not fit a float.
    a.scale = std::clamp(float(std::clamp(it->get<double>(), 0.5, 2.0)), 0.85f, 1.35f);
  }
  if (auto it = j.find("radius"); it != j.end()) {
    // Values above 16 become 16; a negative or fractional one keeps the default.
    if (it->is_number_unsigned()) {
      a.radius = uint8_t(std::min<uint64_t>(it->get<uint64_t>(), 16));
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      a.radius = uint8_t(std::min<int64_t>(it->get<int64_t>(), 16));
    }
  }
  if (auto it = j.find("mic_on"); it != j.end() && it->is_boolean()) a.mic_on = it->get<bool>();
  if (auto it = j.find("snd_on"); it != j.end() && it->is_boolean()) a.snd_on = it->get<bool>();
  // The pairs hold pointers into the record, so one loop body fills both devices. An empty string
  // leaves the device unset, matching the "" that appearance_json writes for none.
  for (auto [key, field] : {std::pair{"mic_dev", &a.mic_dev}, std::pair{"spk_dev", &a.spk_dev}}) {
    if (auto it = j.find(key); it != j.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      *field = it->get<std::string>();
    }
  }
  if (auto it = j.find("lang"); it != j.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "de" || s == "en") a.lang = s;
  }
  return a;
}

Appearance load_appearance() {
  auto text = base::read_file(app_settings::config_dir() / "appearance.json", kFileCap);
  if (!text) return Appearance::defaults();
  return parse_appearance(*text);
}

std::string appearance_json(const Appearance& a) {
  json j = json::object();  // keys come out in byte order
  // Left out when unset, because the parser takes a missing key as no custom accent.
  if (a.accent) j["accent"] = {(*a.accent)[0], (*a.accent)[1], (*a.accent)[2]};
  j["lang"] = a.lang;
  j["mic_dev"] = a.mic_dev.value_or("");
  j["mic_on"] = a.mic_on;
  j["preset"] = a.preset;
  j["radius"] = a.radius;
  j["scale"] = double(a.scale);  // the 32-bit value widened: 1.1f is 1.100000023841858
  j["snd_on"] = a.snd_on;
  j["spk_dev"] = a.spk_dev.value_or("");
  // The replace handler substitutes invalid UTF-8, for instance in a device name, where the
  // default handler would throw.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

void write_appearance(const Appearance& a) {
  base::WriteOptions opt;
  opt.create_parents = true;
  (void)base::write_file_atomic(app_settings::config_dir() / "appearance.json", appearance_json(a), opt);
}

// Each lock covers a single assignment, and the style is applied after the palette lock is
// released. theme_matches_ui takes that lock through theme_palette, so it may see the new palette
// before the style follows.
void apply_appearance(ImGuiContext* context, const Appearance& a) {
  mic_on = a.mic_on;
  snd_on = a.snd_on;
  {
    std::unique_lock lock(mic_mutex);
    mic_dev = non_empty(a.mic_dev);
  }
  {
    std::unique_lock lock(spk_mutex);
    spk_dev = non_empty(a.spk_dev);
  }
  ThemePalette p = palette_for(a);
  {
    std::unique_lock lock(palette_mutex);
    current_palette = p;
  }
  if (context) apply_style(context, p, a);
}

// The copy and the live values change even when the write fails.
void save_appearance(Appearance& app_copy, ImGuiContext* context, const Appearance& a) {
  app_copy = a;
  write_appearance(a);
  apply_appearance(context, a);
}

ThemePalette theme_palette() {
  std::shared_lock lock(palette_mutex);
  return current_palette;
}
Rgba theme_panel_color() {
  std::shared_lock lock(palette_mutex);
  return current_palette.panel;
}
Rgba theme_accent_color() {
  std::shared_lock lock(palette_mutex);
  return current_palette.accent;
}

bool audio_mic_on() { return mic_on; }
bool audio_snd_on() { return snd_on; }
std::optional<std::string> audio_mic_device() {
  std::shared_lock lock(mic_mutex);
  return mic_dev;
}
std::optional<std::string> audio_speaker_device() {
  std::shared_lock lock(spk_mutex);
  return spk_dev;
}

}  // namespace main
