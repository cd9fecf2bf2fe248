// The catalogue, the choice and the downloads against a real od-relay on loopback:
// ETag and 304, checked downloads, the chosen background fitted at its anchors,
// the choice on the relay and taken back by a later start, and the relay's refusals.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "media/bgeffect/background.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/http_fetch.hpp"
#include "media/bgeffect/video.hpp"
#include "media/codec/image_codec.hpp"
#include "net/account_session.hpp"
#include "oseg_writer.hpp"
#include "security/digest.hpp"
#include "tests/media_bgeffect/clip_writer.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace bgeffect;
using namespace bgeffect::catalog;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string sha_hex(const std::string& s) {
  auto d = crypto::sha256({base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())});
  return base::hex_encode(base::ByteView(d.data(), d.size()));
}

std::string png(uint32_t w, uint32_t h, uint8_t seed) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(seed + i * 7);
  auto p = imagecodec::encode_png_rgb(rgb, w, h);
  if (!p) throw std::runtime_error("png encoder failed");
  return std::string(p->begin(), p->end());
}

HttpAnswer get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {},
               std::optional<std::string> post = std::nullopt) {
  HttpCall c;
  c.url = url;
  c.headers = std::move(headers);
  c.post_body = std::move(post);
  auto a = http_exchange(c);
  if (!a) throw std::runtime_error(a.error().text());
  return *a;
}

class CatalogRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir home{"od-bgrelay"};
  testing_relay::RelayProcess relay{{"--insecure", "--token", "ilse:tok-ilse"}};
  std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  std::string wide = png(96, 48, 3), thumb = png(8, 8, 9), model;
  json doc;

  void SetUp() override {
    setenv("APPDATA", home.path.c_str(), 1);
    setenv("HOME", home.path.c_str(), 1);
    setenv("VN_MEET", (base + "/").c_str(), 1);
    // As the program does: the token of the account session saved in the config folder.
    set_account_token([]() -> std::optional<std::string> {
      if (auto s = account::load_session()) return s->token;
      return std::nullopt;
    });
    auto m = osegtest::red_is_person(16, 16).bytes();
    model.assign(m.begin(), m.end());
    fs::path d = relay.data() / "backgrounds";
    fs::create_directories(d);
    write(d / "wald.png", wide);
    write(d / "wald-k.png", thumb);
    write(d / "kaputt.png", wide);
    write(d / "g.oseg", model);
    doc = {{"hintergruende",
            json::array({{{"id", "wald"}, {"url", "/vn/hintergruende/datei/wald.png"}, {"sha256", sha_hex(wide)},
                          {"klein", "/vn/hintergruende/datei/wald-k.png"}, {"logo", "unten-rechts"}},
                         {{"id", "kaputt"}, {"url", "/vn/hintergruende/datei/kaputt.png"}, {"sha256", std::string(64, '0')}}})},
           {"effekt", {{"modelle", json::array({{{"id", "selfie-general"}, {"url", "/vn/hintergruende/datei/g.oseg"},
                                                 {"sha256", sha_hex(model)}, {"version", 2}}})}}}};
    write(d / "catalog.json", doc.dump());
    reset_for_tests();
  }
  void TearDown() override { reset_for_tests(); }
  static void write(const fs::path& p, const std::string& s) {
    if (!base::write_file_atomic(p, s)) throw std::runtime_error("cannot write " + p.string());
  }
  fs::path local(const char* name) { return catalog::dir() / name; }
};

TEST_F(CatalogRelay, RefreshFetchesChecksAndQueuesAndALaterStartGets304) {
  testing::internal::CaptureStderr();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  std::string err = testing::internal::GetCapturedStderr();
  auto cat = current();
  ASSERT_TRUE(cat);
  ASSERT_EQ(cat->backgrounds.size(), 2u);
  EXPECT_EQ(*base::read_file(local("catalog.json")), doc.dump());
  std::string etag = *base::read_file(local("catalog.etag"));
  EXPECT_EQ(etag.size(), 34u);  // a quoted strong tag
  EXPECT_EQ(*base::read_file(local("wald.png")), wide);
  EXPECT_TRUE(cached_image("wald"));
  auto mf = model_file(false);
  ASSERT_TRUE(mf);
  EXPECT_EQ(mf->first, "selfie-general-v2-" + sha_hex(model).substr(0, 12));
  // The wrong checksum: never written, not even as a temporary file, and said once.
  EXPECT_FALSE(fs::exists(local("kaputt.png")));
  EXPECT_FALSE(fs::exists(local(".kaputt.png.part")));
  EXPECT_NE(err.find("[backgrounds] /vn/hintergruende/datei/kaputt.png: checksum mismatch ("), std::string::npos) << err;
  EXPECT_FALSE(local_file("/vn/hintergruende/datei/kaputt.png"));

  // The chosen background is its picture fitted at its anchors, byte for byte.
  auto [src, kind] = open_background("wald", 32, 24, true);
  ASSERT_EQ(kind, 0);
  ASSERT_TRUE(src);
  auto want = video::image_to_nv12(std::span(reinterpret_cast<const uint8_t*>(wide.data()), wide.size()), 32, 24, 1.0f, 1.0f);
  ASSERT_TRUE(want);
  EXPECT_EQ(*src->slot->latest()->second, *want->latest()->second);
  EXPECT_TRUE(background_changed(*src, "wald", 64, 48));
  EXPECT_FALSE(background_changed(*src, "wald", 32, 24));
  EXPECT_EQ(open_background("nicht-da", 32, 24, true).second, 2);
  EXPECT_EQ(open_background("kaputt", 32, 24, true).second, 2);
  ASSERT_TRUE(wait_idle(60s));
  EXPECT_FALSE(fs::exists(local("kaputt.png")));

  // A later start: 304, nothing logged, the catalogue from disk stays.
  reset_for_tests();
  uint64_t g0 = choice_generation();
  testing::internal::CaptureStderr();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("catalogue"), std::string::npos) << err;
  EXPECT_TRUE(current());
  EXPECT_EQ(*base::read_file(local("catalog.etag")), etag);
  (void)g0;

  // A file on disk whose content no longer matches is fetched again.
  write(local("wald.png"), "verdorben");
  reset_for_tests();
  EXPECT_FALSE(local_file("/vn/hintergruende/datei/wald.png"));
  auto again = download_checked("/vn/hintergruende/datei/wald.png", sha_hex(wide));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*base::read_file(local("wald.png")), wide);

  // A broken catalog.json cannot pin a 304: the next answer is the whole document again.
  write(local("catalog.json"), "{kaputt");
  reset_for_tests();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  EXPECT_EQ(*base::read_file(local("catalog.json")), doc.dump());
}

// A model file changed on disk after its download is not registered, neither while the
// relay is out of reach nor once it answers again (then the good file comes back).
TEST_F(CatalogRelay, AModelFileWithTheWrongChecksumIsNeverUsed) {
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  ASSERT_TRUE(model_file(false));
  // Another well-formed model of the same size, so only the checksum can tell.
  auto other = osegtest::red_is_person(16, 16).bytes();
  ASSERT_FALSE(other.empty());
  other.back() ^= 0x01;
  write(local("g.oseg"), std::string(other.begin(), other.end()));

  setenv("VN_MEET", "http://127.0.0.1:9/", 1);  // nothing listens on the discard port
  reset_for_tests();
  testing::internal::CaptureStderr();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(current());  // the catalogue from disk
  EXPECT_FALSE(model_file(false));
  EXPECT_NE(err.find("[backgrounds] model selfie-general: "), std::string::npos) << err;

  setenv("VN_MEET", (base + "/").c_str(), 1);
  reset_for_tests();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  auto mf = model_file(false);
  ASSERT_TRUE(mf);
  EXPECT_EQ(*base::read_file(mf->second), model);
}

TEST_F(CatalogRelay, TheChoiceTravelsWithTheAccountAndALocalChangeWins) {
  ASSERT_TRUE(account::save_session({"ilse", "tok-ilse", 0}));
  const std::vector<std::pair<std::string, std::string>> auth = {{"authorization", "Bearer tok-ilse"}};
  set_choice({1, ""});
  set_choice({3, "wald"});
  set_choice({2, ""});  // quick changes: the newest one ends on the relay
  ASSERT_TRUE(wait_idle(60s));
  EXPECT_EQ(*base::read_file(local("choice.txt")), "blur-stark");
  auto a = get(base + "/vn/hintergruende/wahl", auth);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body).value("wahl", ""), "blur-stark");

  // A fresh start with an older local file takes the account's choice at its refresh.
  write(local("choice.txt"), "aus");
  reset_for_tests();
  EXPECT_EQ(load_state().kind, 0u);
  uint64_t g = choice_generation();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  EXPECT_EQ(load_state().kind, 2u);
  EXPECT_GT(choice_generation(), g);
  EXPECT_EQ(*base::read_file(local("choice.txt")), "blur-stark");

  // The same choice again: nothing written, nothing sent, counters as they were.
  g = choice_generation();
  set_choice({2, ""});
  EXPECT_EQ(choice_generation(), g);

  // A plain-http relay elsewhere never gets the token: the choice stays local with its line.
  setenv("VN_MEET", "http://relay.example", 1);
  testing::internal::CaptureStderr();
  set_choice({1, ""});
  ASSERT_TRUE(wait_idle(60s));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[backgrounds] saving the choice failed: "), std::string::npos) << err;
  EXPECT_EQ(*base::read_file(local("choice.txt")), "blur-leicht");
  EXPECT_EQ(json::parse(get(base + "/vn/hintergruende/wahl", auth).body).value("wahl", ""), "blur-stark");
}

TEST_F(CatalogRelay, TheRelayRefusesWhatItShouldNot) {
  struct Case {
    std::string what, path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    long status;
  } cases[] = {
      {"no token", "/vn/hintergruende/wahl", {}, R"({"wahl":"aus"})", 401},
      {"unknown token", "/vn/hintergruende/wahl", {{"authorization", "Bearer falsch"}}, std::nullopt, 401},
      {"not JSON", "/vn/hintergruende/wahl", {{"authorization", "Bearer tok-ilse"}}, "wahl", 400},
      {"not text", "/vn/hintergruende/wahl", {{"authorization", "Bearer tok-ilse"}}, R"({"wahl":5})", 400},
      {"too long", "/vn/hintergruende/wahl", {{"authorization", "Bearer tok-ilse"}},
       json({{"wahl", std::string(65, 'x')}}).dump(), 400},
      {"64 bytes", "/vn/hintergruende/wahl", {{"authorization", "Bearer tok-ilse"}},
       json({{"wahl", std::string(64, 'x')}}).dump(), 200},
      {"outside the folder", "/vn/hintergruende/datei/..%2Frelay.db", {}, std::nullopt, 404},
      {"dot file", "/vn/hintergruende/datei/.hidden", {}, std::nullopt, 404},
      {"missing", "/vn/hintergruende/datei/nichts.png", {}, std::nullopt, 404},
      {"a file", "/vn/hintergruende/datei/wald.png", {}, std::nullopt, 200},
      {"posting the catalogue", "/vn/hintergruende", {}, "{}", 405},
  };
  for (const auto& c : cases) {
    auto a = get(base + c.path, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.what;
  }
  auto first = get(base + "/vn/hintergruende");
  ASSERT_EQ(first.status, 200);
  ASSERT_TRUE(first.etag);
  EXPECT_EQ(get(base + "/vn/hintergruende", {{"if-none-match", *first.etag}}).status, 304);
  EXPECT_EQ(get(base + "/vn/hintergruende", {{"if-none-match", "\"anders\""}}).status, 200);
}

TEST_F(CatalogRelay, AVideoBackgroundPlaysAndABrokenOneFallsBackToItsPoster) {
  fs::path d = relay.data() / "backgrounds";
  osegtest::write_clip(d / "strand.mkv", 20, 10, 32, 24);
  osegtest::write_clip(d / "kurz.mkv", 5, 10, 32, 24, true);
  std::string poster = png(32, 24, 40);
  write(d / "poster.png", poster);
  doc["hintergruende"] = json::array(
      {{{"id", "strand"}, {"url", "/vn/hintergruende/datei/strand.mkv"}, {"typ", "video"},
        {"poster", "/vn/hintergruende/datei/poster.png"}},
       {{"id", "kurz"}, {"url", "/vn/hintergruende/datei/kurz.mkv"}, {"typ", "video"},
        {"poster", "/vn/hintergruende/datei/poster.png"}}});
  write(d / "catalog.json", doc.dump());
  reset_for_tests();
  refresh();
  ASSERT_TRUE(wait_idle(60s));
  ASSERT_TRUE(local_file("/vn/hintergruende/datei/strand.mkv"));

  // The video: its frames arrive and change (each picture of the clip is a brighter grey).
  auto [video, kind] = open_background("strand", 32, 24, true);
  ASSERT_EQ(kind, 1);
  ASSERT_TRUE(video);
  std::set<uint8_t> seen;
  auto until = std::chrono::steady_clock::now() + 20s;
  while (seen.size() < 3 && std::chrono::steady_clock::now() < until) {
    if (auto l = video->slot->latest()) seen.insert((*l->second)[0]);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(seen.size(), 3u);
  EXPECT_FALSE(video->slot->failed.load());

  // A video no decoder can read: the poster, fitted like any picture.
  auto [still, kind2] = open_background("kurz", 32, 24, true);
  ASSERT_EQ(kind2, 0);
  ASSERT_TRUE(still);
  auto want = video::image_to_nv12(std::span(reinterpret_cast<const uint8_t*>(poster.data()), poster.size()), 32, 24,
                                   0.0f, 0.0f);
  ASSERT_TRUE(want);
  EXPECT_EQ(*still->slot->latest()->second, *want->latest()->second);
  // Video not allowed (it failed before): the poster straight away.
  EXPECT_EQ(open_background("strand", 32, 24, false).second, 0);
}

}  // namespace
