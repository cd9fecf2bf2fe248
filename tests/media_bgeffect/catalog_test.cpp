// The catalogue document, the choice text, file names, the token rule, the two
// effect settings and the model loading.
#include "media/bgeffect/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "media/bgeffect/http_fetch.hpp"
#include "media/bgeffect/settings.hpp"
#include "oseg_writer.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace bgeffect;
using namespace bgeffect::catalog;
using nlohmann::json;
namespace fs = std::filesystem;

// Sixty-four characters is the length the parser takes as a checksum; the model entries below need
// one to be kept, and its first twelve digits return in the model identity.
const std::string kSha(64, 'a');

// Nine entries go in and four come out: wald, strand, nur and ohne-logo. A bad optional field
// costs only that field, while a bad id or url costs the whole entry.
TEST(CatalogParse, BackgroundEntriesTakeOnlyValidFields) {
  // Sixteen upper-case digits plus 48 lower-case ones make a full 64, so this checksum is accepted
  // and shows the change to lower case.
  std::string up = "ABCDEF0123456789" + std::string(48, 'b');
  json doc = {{"hintergruende",
               json::array({
                   {{"id", "wald"}, {"url", "/vn/hintergruende/datei/wald.png"}, {"name", "Wald"},
                    {"klein", "/vn/hintergruende/datei/wald-k.png"}, {"sha256", up}, {"logo", "unten-rechts"}},
                   {{"id", "strand"}, {"url", "/vn/hintergruende/datei/strand.mp4"}, {"typ", "video"},
                    {"poster", "/vn/hintergruende/datei/strand.jpg"}, {"sha256", std::string(63, 'a')},
                    {"name", ""}, {"logo", "oben rechts"}},
                   {{"id", "nur"}, {"url", "/vn/hintergruende/datei/nur.png"}, {"logo", "Rechts"}},
                   {{"id", "Gross"}, {"url", "/vn/hintergruende/datei/g.png"}},
                   {{"id", "ohne-logo"}, {"url", "/vn/hintergruende/datei/o.png"}},
                   {{"id", std::string(41, 'a')}, {"url", "/vn/hintergruende/datei/g.png"}},
                   {{"id", "fremd"}, {"url", "/anders/g.png"}},
                   {{"id", "zahl"}, {"url", 5}},
                   "kein objekt",
               })}};
  BgCatalog c = parse(doc);
  // Dropped are the id with a capital letter, the id of 41 characters, the url outside the
  // expected path, the url that is a number, and the array element that is a plain string.
  ASSERT_EQ(c.backgrounds.size(), 4u);
  // A missing logo field means the top left corner, whereas a word that is present but not
  // recognised, such as "Rechts" in entry 2, means the centre.
  EXPECT_EQ(std::pair(c.backgrounds[3].anchor_x, c.backgrounds[3].anchor_y), std::pair(0.0f, 0.0f));  // "oben-links"
  const auto& a = c.backgrounds[0];
  EXPECT_EQ(a.name, "Wald");
  EXPECT_EQ(a.thumb, "/vn/hintergruende/datei/wald-k.png");
  EXPECT_EQ(a.sha256, "abcdef0123456789" + std::string(48, 'b'));  // stored in lower case
  EXPECT_EQ(std::pair(a.anchor_x, a.anchor_y), std::pair(1.0f, 1.0f));
  EXPECT_FALSE(a.is_video);
  const auto& b = c.backgrounds[1];
  EXPECT_TRUE(b.is_video);
  EXPECT_EQ(b.name, "strand");                                // an empty name gives the id
  EXPECT_EQ(b.thumb, "/vn/hintergruende/datei/strand.jpg");  // the poster stands in for a thumbnail
  EXPECT_FALSE(b.sha256);                                     // 63 digits: no checksum
  // The logo text may separate its words with a space as well as with a hyphen.
  EXPECT_EQ(std::pair(b.anchor_x, b.anchor_y), std::pair(1.0f, 0.0f));
  EXPECT_FALSE(c.backgrounds[2].thumb);
  EXPECT_EQ(std::pair(c.backgrounds[2].anchor_x, c.backgrounds[2].anchor_y), std::pair(0.5f, 0.5f));  // case-sensitive

  // German and English words are both understood and in either order. An axis that no word names
  // stays at 0.5, so "unten" alone gives (0.5, 1).
  struct Anchor {
    const char* text;
    float x, y;
  } anchors_table[] = {{"oben-links", 0, 0}, {"unten", 0.5f, 1}, {"bottom left", 0, 1}, {"nichts", 0.5f, 0.5f},
                       {"right top", 1, 0}};
  for (const auto& t : anchors_table) EXPECT_EQ(anchors(t.text), std::pair(t.x, t.y)) << t.text;

  // A document that is not an object gives an empty catalogue rather than an exception. The effect
  // can be dereferenced even then and holds a JSON null.
  EXPECT_TRUE(parse(json("kein objekt")).backgrounds.empty());
  EXPECT_TRUE(parse(json()).effect->is_null());
}

// Five model entries leave two: the second selfie-general is a duplicate, one id is empty and one
// entry has no checksum. The single "modell" object is kept apart as the legacy model.
TEST(CatalogParse, ModelsAndTuningPerModel) {
  json doc = {{"effekt",
               {{"kante", {{"von", 0.4}}},
                {"modell", {{"url", "/vn/hintergruende/datei/alt.oseg"}, {"sha256", kSha}, {"version", 3}}},
                {"modelle", json::array({
                                {{"id", "selfie-general"}, {"url", "/vn/hintergruende/datei/g1.oseg"}, {"sha256", kSha},
                                 {"version", 4294967298LL}, {"nachbearbeitung", {{"kante", {{"bis", 0.9}}}}}},
                                {{"id", "selfie-general"}, {"url", "/vn/hintergruende/datei/g2.oseg"}, {"sha256", kSha}},
                                {{"id", ""}, {"url", "/vn/hintergruende/datei/x.oseg"}, {"sha256", kSha}},
                                {{"id", "ohne-sha"}, {"url", "/vn/hintergruende/datei/y.oseg"}},
                                {{"id", "selfie-landscape"}, {"url", "/vn/hintergruende/datei/l.oseg"}, {"sha256", kSha},
                                 {"version", -1}},
                            })}}}};
  BgCatalog c = parse(doc);
  ASSERT_EQ(c.models.size(), 2u);
  EXPECT_EQ(c.models[0].url, "/vn/hintergruende/datei/g1.oseg");  // the first of an id wins
  // 4294967298 is 2^32 + 2, so the low 32 bits are 2.
  EXPECT_EQ(c.models[0].version, 2u);                             // low 32 bits
  // A negative version becomes 0 and does not wrap round to a huge unsigned number.
  EXPECT_EQ(c.models[1].version, 0u);
  // The identity joins the id, the version and the first twelve checksum digits, so a model with
  // new content gets a new identity even under an unchanged version.
  EXPECT_EQ(model_identity(c.models[0]), "selfie-general-v2-aaaaaaaaaaaa");
  ASSERT_TRUE(c.legacy_model);
  EXPECT_EQ(c.legacy_model->version, 3u);
  // The legacy entry has no "nachbearbeitung"; its post value is still there to dereference and
  // holds a JSON null.
  EXPECT_TRUE(c.legacy_model->post->is_null());
  EXPECT_FLOAT_EQ(c.tuning.kante_von, 0.4f);
  // Equality goes by content, since the two results come from separate parses. One added key in
  // the effect object is enough to make catalogues differ, although backgrounds and models are the
  // same.
  EXPECT_EQ(parse(doc), parse(doc));
  json other = doc;
  other["effekt"]["fps"] = 20;
  EXPECT_FALSE(parse(other) == parse(doc));

  // Per model: the model's own values over the catalogue's, key by key.
  testsupport::EnvGuard env{"APPDATA", "HOME"};
  testsupport::TempDir dir{"od-bgcat"};
  setenv("APPDATA", dir.path.c_str(), 1);
  // tuning_for_model takes no catalogue and so depends on state shared by the process. It is reset
  // before the file is written and again at the end, which keeps tests independent of their order.
  reset_for_tests();
  // The path is asked for only after APPDATA has been set, so that it lies in the temporary
  // folder. The parents have to be created because that folder starts out empty.
  ASSERT_TRUE(base::write_file_atomic(catalog::dir() / "catalog.json", doc.dump(), {.create_parents = true}));
  // False picks the general model and true the landscape one. Only selfie-general brings its own
  // "bis", so g gets 0.9 from the model and l keeps the built-in default, while both take "von"
  // 0.4 from the catalogue.
  Tuning g = tuning_for_model(false), l = tuning_for_model(true);
  EXPECT_FLOAT_EQ(g.kante_von, 0.4f);
  EXPECT_FLOAT_EQ(g.kante_bis, 0.9f);
  EXPECT_FLOAT_EQ(l.kante_von, 0.4f);
  EXPECT_FLOAT_EQ(l.kante_bis, Tuning{}.kante_bis);
  reset_for_tests();
}

// Objects are merged key by key at each depth, so "x" survives although the patch names only "y".
TEST(CatalogParse, MergeJson) {
  json t = {{"a", {{"x", 1}, {"y", 2}}}, {"b", 1}};
  // A null inside an object is stored as a value; it does not remove the key "b" as a JSON merge
  // patch would.
  merge_json(t, {{"a", {{"y", 3}}}, {"b", nullptr}, {"c", {{"z", 1}}}});
  EXPECT_EQ(t, json({{"a", {{"x", 1}, {"y", 3}}}, {"b", nullptr}, {"c", {{"z", 1}}}}));
  json u = 5;
  // At the top level a null patch leaves the target alone, unlike the null under a key above; any
  // other value that is not an object replaces the target, as the text does next.
  merge_json(u, nullptr);
  EXPECT_EQ(u, json(5));
  merge_json(u, "text");
  EXPECT_EQ(u, json("text"));
}

TEST(CatalogChoice, TextForms) {
  // Kind 0 is off, 1 and 2 are the light and strong blur, 3 is a picture by id and 4 is text that
  // was not understood. Text of kind 4 is kept, cut to 40 characters: "srv-" with 41 letters is
  // too long for an id and comes back as "srv-" plus 36 letters.
  struct Case {
    std::string text;
    uint32_t kind;
    std::string id;
  } cases[] = {
      {"", 0, ""},
      {"aus", 0, ""},
      {"blur-leicht", 1, ""},
      {"blur-stark", 2, ""},
      {"eingebaut-alt", 3, "brenvik-lichtfluss"},
      {"srv-wald", 3, "wald"},
      {"srv-", 4, "srv-"},
      {"srv-" + std::string(40, 'x'), 3, std::string(40, 'x')},
      {"srv-" + std::string(41, 'x'), 4, "srv-" + std::string(36, 'x')},
      {"Blur-stark", 4, "Blur-stark"},
      {std::string(39, 'a') + "ääb", 4, std::string(39, 'a') + "ä"},  // 40 characters, not bytes
  };
  for (const auto& c : cases) {
    BgChoice got = parse_choice(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.text, c.id) << c.text;
  }
  // The way back: kind 3 gets its "srv-" prefix again, and kind 4 is written as it stands, so a
  // choice that was not understood is not lost when it is saved.
  EXPECT_EQ(choice_text({3, "wald"}), "srv-wald");
  // Had kind 4 been given the prefix too, it would be read back as a picture id.
  EXPECT_EQ(choice_text({4, "egal"}), "egal");
  EXPECT_EQ(choice_text({0, ""}), "aus");
}

TEST(CatalogFiles, NamesAndTheTokenRule) {
  // The rest after the folder must be 1 to 80 characters and may not start with a dot, which rules
  // out hidden names and ".." together. Query strings and spaces are refused as well.
  struct Name {
    std::string path;
    bool ok;
  } names[] = {
      {"/vn/hintergruende/datei/wald.png", true},   {"/vn/hintergruende/datei/", false},
      {"/vn/hintergruende/datei/a.png?x=1", false}, {"/vn/hintergruende/datei/.versteckt", false},
      {"/vn/hintergruende/datei/" + std::string(80, 'a'), true},
      {"/vn/hintergruende/datei/" + std::string(81, 'a'), false},
      {"/vn/hintergruende/datei/a b.png", false},   {"/vn/hintergruende/datei/..", false},
      {"/vn/hintergruende/datei/A_z-0.9", true},
  };
  for (const auto& n : names) EXPECT_EQ(file_name(n.path).has_value(), n.ok) << n.path;

  // Any host will do over https, with the scheme in either case, but plain http only reaches
  // loopback hosts. The host has to be compared as a whole: a longer name that merely begins with
  // a loopback address, text after the closing bracket, and a user part before the host are all
  // refused.
  struct Base {
    const char* base;
    bool ok;
  } bases[] = {{"https://relay.example", true},  {"HTTPS://relay.example", true}, {"http://127.0.0.1:8080", true},
               {"http://localhost:1", true},     {"http://[::1]:9", true},         {"http://relay.example", false},
               {"http://127.0.0.1.evil.example", false}, {"http://user@127.0.0.1", false},
               {"ftp://127.0.0.1", false},       {"http://[::1]evil", false}};
  for (const auto& b : bases) EXPECT_EQ(token_may_go_to(b.base), b.ok) << b.base;
}

// The settings are cached in the process, so each test gets an empty configuration folder and
// starts and ends with the cache dropped. Within a test, a file changed behind the settings' back
// is seen only after forget_cached_settings.
class EffectSettings : public ::testing::Test {
 protected:
  testsupport::EnvGuard env{"VN_CONFIG"};
  testsupport::TempDir dir{"od-bgset"};
  void SetUp() override {
    setenv("VN_CONFIG", dir.path.c_str(), 1);
    forget_cached_settings();
  }
  void TearDown() override { forget_cached_settings(); }
  // The placeholder keeps an absent file apart from an empty one and shows up plainly in a failed
  // comparison.
  std::string read(const char* name) {
    auto t = base::read_file(dir.path / name);
    return t ? *t : "<missing>";
  }
};

TEST_F(EffectSettings, FirstRunMovesOnceAndReadsExactly) {
  // This first read also writes: with no files present it stores the new default and the marker,
  // so it has to come before the checks of the file contents.
  EXPECT_EQ(model_choice(), BgModelChoice::General);
  EXPECT_EQ(read("meet-bg-model"), "general");
  EXPECT_EQ(read("meet-bg-model-default"), "moved from nothing (landscape) to general (0.42.40)\n");
  EXPECT_EQ(processor_choice(), BgProcessor::Gpu);
  EXPECT_EQ(read("meet-bg-processor"), "gpu");
  EXPECT_EQ(read("meet-bg-gpu-default"), "moved from auto to gpu (0.42.38)\n");

  // With the marker, the file is read as it is: exact words after trimming.
  struct Case {
    const char* text;
    BgModelChoice want;
  } cases[] = {{"Landscape", BgModelChoice::General}, {" landscape\n", BgModelChoice::Landscape}};
  for (const auto& c : cases) {
    ASSERT_TRUE(base::write_file_atomic(dir.path / "meet-bg-model", c.text));
    forget_cached_settings();
    EXPECT_EQ(model_choice(), c.want) << c.text;
  }
  ASSERT_TRUE(base::write_file_atomic(dir.path / "meet-bg-processor", "cpu"));
  forget_cached_settings();
  EXPECT_EQ(processor_choice(), BgProcessor::Cpu);
  // The processor words are exact as well: "CPU" is unknown and gives the default, Gpu.
  ASSERT_TRUE(base::write_file_atomic(dir.path / "meet-bg-processor", "CPU"));
  forget_cached_settings();
  EXPECT_EQ(processor_choice(), BgProcessor::Gpu);
}

TEST_F(EffectSettings, AnOldLandscapeMovesOnceAndAFailedWriteStillChangesTheValue) {
  // No marker exists yet, so this stored value counts as the old default and not as a choice by
  // the user.
  ASSERT_TRUE(base::write_file_atomic(dir.path / "meet-bg-model", "landscape"));
  EXPECT_EQ(model_choice(), BgModelChoice::General);
  EXPECT_EQ(read("meet-bg-model-default"), "moved from landscape to general (0.42.40)\n");
  set_model_choice(BgModelChoice::Landscape);
  forget_cached_settings();
  EXPECT_EQ(model_choice(), BgModelChoice::Landscape);  // the marker stops a second move

  // A configuration folder below a plain file cannot be written: the process value changes all the same.
  ASSERT_TRUE(base::write_file_atomic(dir.path / "datei", "x"));
  // The parent "datei" is a file, so no folder can be created beneath it and the write has to
  // fail.
  setenv("VN_CONFIG", (dir.path / "datei" / "sub").c_str(), 1);
  set_processor_choice(BgProcessor::Cpu);
  EXPECT_EQ(processor_choice(), BgProcessor::Cpu);
  forget_cached_settings();
  EXPECT_EQ(processor_choice(), BgProcessor::Gpu);  // a new process reads the (missing) file again
}

TEST(PersonModel, ServerModelCheckedAndTheAppsOwnAsFallback) {
  testsupport::TempDir dir{"od-bgmodel"};
  auto landscape_file = dir.path / "wide.oseg";
  auto broken_file = dir.path / "broken.oseg";
  // The arguments are height first, then width: this is the model the messages call 256x144.
  auto wide = osegtest::red_is_person(144, 256).bytes();
  // Built from an iterator range, the string keeps zero bytes that a C string would end at.
  ASSERT_TRUE(base::write_file_atomic(landscape_file, std::string(wide.begin(), wide.end())));
  ASSERT_TRUE(base::write_file_atomic(broken_file, "OSEG"));
  // The app's own models are tiny but shaped to pass: 16x16 for general and 16 wide by 8 high for
  // landscape.
  AppModelSource app = [](BgModelChoice c) {
    return c == BgModelChoice::General ? osegtest::red_is_person(16, 16).bytes() : osegtest::red_is_person(8, 16).bytes();
  };
  // The name shows which source won. A server model is used only if its file can be read, parses
  // and has the right shape; each other case ends at the app's model without an error.
  struct Case {
    BgModelChoice choice;
    std::optional<fs::path> server;
    std::string name;
  } cases[] = {
      {BgModelChoice::General, landscape_file, "bundled-general"},  // 256 x 144 refused for general
      {BgModelChoice::Landscape, landscape_file, "srv"},
      {BgModelChoice::Landscape, broken_file, "bundled-landscape"},
      {BgModelChoice::General, dir.path / "missing.oseg", "bundled-general"},
      {BgModelChoice::General, std::nullopt, "bundled-general"},
  };
  for (const auto& c : cases) {
    ServerModelSource server = [&](BgModelChoice) {
      return c.server ? std::optional<ServerModel>(ServerModel{"srv", *c.server}) : std::nullopt;
    };
    auto m = load_person_model(c.choice, server, app);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->name, c.name);
  }
  EXPECT_EQ(model_input_problem(*net::Model::parse(wide), BgModelChoice::General), "unexpected model input 256x144");
  EXPECT_EQ(model_input_problem(*net::Model::parse(osegtest::red_is_person(16, 16).bytes()), BgModelChoice::Landscape),
            "unexpected model input 16x16");
  // No server model and a broken app model: the parser's text alone; with a refused one before it, both.
  AppModelSource broken = [](BgModelChoice) { return std::vector<uint8_t>{'O', 'S'}; };
  auto alone = load_person_model(BgModelChoice::General, nullptr, broken);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), net::Model::parse(std::vector<uint8_t>{'O', 'S'}).error());
  auto both = load_person_model(
      BgModelChoice::General, [&](BgModelChoice) { return std::optional<ServerModel>(ServerModel{"srv", landscape_file}); },
      broken);
  ASSERT_FALSE(both);
  // The refused server model comes first, then the app model's error, joined by "; ", so neither
  // reason is lost.
  EXPECT_EQ(both.error(), "unexpected model input 256x144; " + alone.error());

  publish_stats(EffectStats{});
  EXPECT_TRUE(current_stats());
  // Publishing nothing clears the statistics, which also leaves none behind for later tests.
  publish_stats(std::nullopt);
  EXPECT_FALSE(current_stats());
}

}  // namespace
