/*
 * Follows the appearance settings from appearance.json to the ImGui style. Parsing turns text into
 * an Appearance, repairing damaged fields one at a time, and writing produces a fixed text that is
 * compared byte for byte. The palette tests then derive colours from the preset and accent, and
 * apply the whole to an ImGui context together with the audio choices. No window or renderer is
 * needed, since the tests read only the style and the stored values.
 */
#include "app/appearance.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/appearance_style.hpp"
#include "base/files.hpp"

namespace fs = std::filesystem;
using main::Appearance;

namespace {

// Gives each test a fresh folder and points VN_CONFIG at a cfg subfolder that is not created here,
// so loading meets a missing folder and writing has to make it. LANG is fixed to German so that
// the defaults do not depend on the machine.
class AppearanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/od-appearance.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("VN_CONFIG", (dir_ / "cfg").c_str(), 1);
    ::setenv("LANG", "de_DE.UTF-8", 1);
  }
  void TearDown() override {
    // With an error code the removal does not throw if something cannot be deleted.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::unsetenv("VN_CONFIG");
  }
  fs::path file() const { return dir_ / "cfg" / "appearance.json"; }
  fs::path dir_;
};

TEST_F(AppearanceTest, DefaultLanguageFollowsTheLocale) {
  struct Case {
    const char* lang;
    const char* want;
  };
  // An empty value or one starting with "de" in either case means German; everything else here
  // means English, including "C" and the lone "d".
  for (Case c : {Case{"de_DE.UTF-8", "de"}, Case{"de", "de"}, Case{"DE_AT", "de"}, Case{"", "de"},
                 Case{"en_US.UTF-8", "en"}, Case{"fr_FR", "en"}, Case{"d", "en"}, Case{"C", "en"}}) {
    ::setenv("LANG", c.lang, 1);
    Appearance a = main::load_appearance();  // no file
    EXPECT_EQ(a.lang, c.want) << c.lang;
    EXPECT_EQ(a.preset, "dunkel");
    EXPECT_EQ(a.scale, 1.0f);
    EXPECT_EQ(a.radius, 10);
    EXPECT_FALSE(a.accent);
  }
  ::unsetenv("LANG");
  // With LANG unset the result is the same as for the empty value above.
  EXPECT_EQ(Appearance::defaults().lang, "de");
}

TEST_F(AppearanceTest, FileIsWrittenByteExact) {
  Appearance a;
  a.preset = "navy";
  a.accent = std::array<uint8_t, 3>{255, 0, 12};
  a.scale = 1.1f;
  a.radius = 4;
  a.lang = "en";
  a.mic_on = true;
  a.spk_dev = "Lautsprecher (USB) – Büro";
  // Keys come in alphabetical order, and a device that was never set is written as an empty
  // string. The scale shows its digits because 1.1 as a float, widened to double, is
  // 1.100000023841858.
  const char* want = R"({
  "accent": [
    255,
    0,
    12
  ],
  "lang": "en",
  "mic_dev": "",
  "mic_on": true,
  "preset": "navy",
  "radius": 4,
  "scale": 1.100000023841858,
  "snd_on": false,
  "spk_dev": "Lautsprecher (USB) – Büro"
})";
  EXPECT_EQ(main::appearance_json(a), want);

  Appearance plain;
  // An unset accent leaves its key out altogether, whereas unset devices keep theirs. The whole
  // number 1 is still written as 1.0.
  EXPECT_EQ(main::appearance_json(plain), R"({
  "lang": "de",
  "mic_dev": "",
  "mic_on": false,
  "preset": "dunkel",
  "radius": 10,
  "scale": 1.0,
  "snd_on": false,
  "spk_dev": ""
})");

  // The cfg folder does not exist yet, so this call has to create it before the file can be read
  // back.
  main::write_appearance(a);
  auto text = base::read_file(file());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, want);
  Appearance back = main::load_appearance();
  EXPECT_TRUE(Appearance::eq(back, a));
  EXPECT_FALSE(back.mic_dev) << "an empty device name reads back as none";
}

TEST_F(AppearanceTest, DamagedFieldsFallBackOneByOne) {
  struct Case {
    const char* what;
    std::string json;
    std::function<void(const Appearance&)> check;
  };
  // Out of range and wrong type are treated differently. A scale is clamped to 0.85 to 1.35, but
  // as text it becomes the default 1.0. A radius of 40 is clamped to 16, while -3 and 3.5 give the
  // default 10. Accent entries are repaired singly: 300 becomes 255, and -1 and 12.5 become 0; a
  // list that does not have three entries is dropped. If the text as a whole cannot be parsed,
  // even a readable preset in it is ignored.
  std::vector<Case> cases = {
      {"scale above", R"({"scale": 2})", [](auto& a) { EXPECT_EQ(a.scale, 1.35f); }},
      {"scale below", R"({"scale": 0.5})", [](auto& a) { EXPECT_EQ(a.scale, 0.85f); }},
      {"scale huge", R"({"scale": 1e300})", [](auto& a) { EXPECT_EQ(a.scale, 1.35f); }},
      {"scale text", R"({"scale": "1.2"})", [](auto& a) { EXPECT_EQ(a.scale, 1.0f); }},
      {"radius above", R"({"radius": 40})", [](auto& a) { EXPECT_EQ(a.radius, 16); }},
      {"radius negative", R"({"radius": -3})", [](auto& a) { EXPECT_EQ(a.radius, 10); }},
      {"radius fraction", R"({"radius": 3.5})", [](auto& a) { EXPECT_EQ(a.radius, 10); }},
      {"accent mixed", R"({"accent": [300, -1, 12.5]})",
       [](auto& a) { EXPECT_EQ(a.accent, (std::array<uint8_t, 3>{255, 0, 0})); }},
      {"accent two", R"({"accent": [1, 2]})", [](auto& a) { EXPECT_FALSE(a.accent); }},
      {"accent four", R"({"accent": [1, 2, 3, 4]})", [](auto& a) { EXPECT_FALSE(a.accent); }},
      {"accent strings", R"({"accent": ["a", null, true]})",
       [](auto& a) { EXPECT_EQ(a.accent, (std::array<uint8_t, 3>{0, 0, 0})); }},
      {"preset capitals", R"({"preset": "Dunkel"})", [](auto& a) { EXPECT_EQ(a.preset, "dunkel"); }},
      {"preset NAVY", R"({"preset": "NAVY"})", [](auto& a) { EXPECT_EQ(a.preset, "dunkel"); }},
      {"preset hell", R"({"preset": "hell"})", [](auto& a) { EXPECT_EQ(a.preset, "hell"); }},
      {"lang other", R"({"lang": "fr"})", [](auto& a) { EXPECT_EQ(a.lang, "de"); }},
      {"lang en", R"({"lang": "en"})", [](auto& a) { EXPECT_EQ(a.lang, "en"); }},
      {"devices", R"({"mic_dev": "", "spk_dev": "Kopfhörer"})",
       [](auto& a) {
         EXPECT_FALSE(a.mic_dev);
         EXPECT_EQ(a.spk_dev, "Kopfhörer");
       }},
      {"flags wrong type", R"({"mic_on": 1, "snd_on": true})",
       [](auto& a) {
         // The number 1 is not taken as true, and this wrong field does not keep the valid snd_on
         // beside it from being read.
         EXPECT_FALSE(a.mic_on);
         EXPECT_TRUE(a.snd_on);
       }},
      {"two BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF{\"preset\": \"gruen\"}", [](auto& a) { EXPECT_EQ(a.preset, "gruen"); }},
      {"not an object", R"([1, 2, 3])", [](auto& a) { EXPECT_EQ(a.preset, "dunkel"); }},
      {"broken JSON", R"({"preset": "hell")", [](auto& a) { EXPECT_EQ(a.preset, "dunkel"); }},
      {"invalid UTF-8", "{\"preset\": \"hell\", \"x\": \"\xFF\"}", [](auto& a) { EXPECT_EQ(a.preset, "dunkel"); }},
      {"unknown keys", R"({"preset": "navy", "zoom": 3})", [](auto& a) { EXPECT_EQ(a.preset, "navy"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.check(main::parse_appearance(c.json));
  }
  // The same through the file, and a missing or unreadable file.
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << R"({"radius": 40, "scale": 0.5})";
  Appearance a = main::load_appearance();
  EXPECT_EQ(a.radius, 16);
  EXPECT_EQ(a.scale, 0.85f);
  fs::remove(file());
  // The path exists but cannot be read as a file, which must end in the defaults just like a
  // missing one.
  fs::create_directory(file());  // a folder where the file should be
  EXPECT_TRUE(Appearance::eq(main::load_appearance(), Appearance::defaults()));
}

TEST(ThemePalette, PresetsAccentAndTextOnAccent) {
  ASSERT_EQ(main::theme_presets().size(), 4u);
  EXPECT_EQ(main::theme_presets()[0].id, "hell");
  EXPECT_EQ(main::theme_presets()[2].display_name, "Quarnel Navy");
  EXPECT_EQ(main::preset_palette("navy").flags, (std::array<uint8_t, 3>{1, 0, 0}));
  EXPECT_FALSE(main::preset_palette("hell").dark);
  // An unknown preset id falls back to the palette of dunkel.
  EXPECT_EQ(main::preset_palette("nope"), main::preset_palette("dunkel"));

  struct Case {
    std::array<uint8_t, 3> accent;
    main::Rgba on_accent;
  };
  // The greys 149 and 151 sit on either side of the switch: up to the first the text on the accent
  // is white, from the second it is dark. Yellow and blue check the same choice with real colours.
  for (Case c : {Case{{255, 255, 0}, {16, 20, 28, 255}}, Case{{0, 0, 255}, {255, 255, 255, 255}},
                 Case{{149, 149, 149}, {255, 255, 255, 255}}, Case{{151, 151, 151}, {16, 20, 28, 255}}}) {
    Appearance a;
    a.accent = c.accent;
    main::ThemePalette p = main::palette_for(a);
    EXPECT_EQ(p.accent, (main::Rgba{c.accent[0], c.accent[1], c.accent[2], 255}));
    EXPECT_EQ(p.on_accent, c.on_accent) << int(c.accent[0]);
  }
}

TEST(ThemePalette, ApplySetsPaletteAudioAndStyle) {
  ImGuiContext* ctx = ImGui::CreateContext();
  Appearance a;
  a.preset = "hell";
  a.radius = 0;
  a.mic_on = true;
  a.mic_dev = "";
  a.spk_dev = "Box";
  // A new context carries ImGui's own style, so it must not count as themed before the first
  // apply.
  EXPECT_FALSE(main::theme_matches_ui(ctx));
  main::apply_appearance(ctx, a);
  EXPECT_TRUE(main::theme_matches_ui(ctx));
  EXPECT_EQ(main::theme_panel_color(), main::preset_palette("hell").panel);
  EXPECT_TRUE(main::audio_mic_on());
  EXPECT_FALSE(main::audio_snd_on());
  // The empty device name set above is reported as no device, not as a device with an empty name.
  EXPECT_FALSE(main::audio_mic_device());
  EXPECT_EQ(main::audio_speaker_device(), "Box");

  ImGui::SetCurrentContext(ctx);
  EXPECT_EQ(ImGui::GetStyle().FrameRounding, 0.0f);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 4.0f);
  // Weak text is the muted colour at 45 %.
  EXPECT_NEAR(ImGui::GetStyle().Colors[ImGuiCol_TextDisabled].w, 115 / 255.0f, 1e-6);

  // Applying again to the same context must set the roundings afresh and not build on the old
  // ones: the window goes from 4 to 20, which is the radius plus 4 both times, and the frame from
  // 0 to 4.
  a.radius = 16;
  a.preset = "navy";
  main::apply_appearance(ctx, a);
  EXPECT_EQ(ImGui::GetStyle().FrameRounding, 4.0f);
  EXPECT_EQ(ImGui::GetStyle().WindowRounding, 20.0f);
  // Someone else replaced the style: it no longer carries the palette.
  ImGui::StyleColorsClassic();
  // The answer has to come from the style as it is now; a mere note that the theme was once
  // applied would still say true here.
  EXPECT_FALSE(main::theme_matches_ui(ctx));
  ImGui::DestroyContext(ctx);
}

}  // namespace
