// The user's appearance record (theme, accent, scale, corners, language and the
// audio choices stored beside them), its file appearance.json, the built-in
// theme presets and the process-wide palette and audio values it sets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiContext;

namespace main {

struct Appearance {
  std::string preset = "dunkel";
  std::optional<std::array<uint8_t, 3>> accent;
  float scale = 1.0f;
  uint8_t radius = 10;
  std::string lang = "de";
  bool mic_on = false;
  bool snd_on = false;
  std::optional<std::string> mic_dev;
  std::optional<std::string> spk_dev;

  // The defaults, with the language taken from the user's locale.
  static Appearance defaults();
  static bool eq(const Appearance& a, const Appearance& b);
};

using Rgba = std::array<uint8_t, 4>;

struct ThemePalette {
  Rgba background, panel, faint, open, field, border, accent, on_accent, violet, green, text_muted, text;
  bool dark = true;
  std::array<uint8_t, 3> flags{};
  bool operator==(const ThemePalette&) const = default;
};

struct ThemePreset {
  std::string_view id;
  std::string_view display_name;
  ThemePalette palette;
};

// "hell", "dunkel", "navy", "gruen", in the order the settings page lists them.
const std::vector<ThemePreset>& theme_presets();
// The preset's palette; "dunkel" for an unknown id.
ThemePalette preset_palette(std::string_view id);
// The palette of a record: its preset with the accent (and the text on it) replaced.
ThemePalette palette_for(const Appearance& a);

// The user's locale name as the settings read it, lower-cased (empty when unknown).
std::string user_locale_name();

// Never fails: each field falls back to its default on its own.
Appearance load_appearance();
Appearance parse_appearance(std::string_view file_text);
// The file's exact text.
std::string appearance_json(const Appearance& a);
// Writes appearance.json into the configuration folder; failures are ignored.
void write_appearance(const Appearance& a);

// Sets the palette and the audio values; with a context also the toolkit style.
void apply_appearance(ImGuiContext* context, const Appearance& a);
// Replaces the main window's stored copy, writes the file and applies the record.
void save_appearance(Appearance& app_copy, ImGuiContext* context, const Appearance& a);

ThemePalette theme_palette();
Rgba theme_panel_color();
Rgba theme_accent_color();

// Audio values read by the audio engine.
bool audio_mic_on();
bool audio_snd_on();
std::optional<std::string> audio_mic_device();
std::optional<std::string> audio_speaker_device();

}  // namespace main
