// The whole worker with catalogue backgrounds from a real od-relay on loopback,
// fed camera pictures through its feed and the camera frame signal: blur while
// the files are missing, a playing and looping video, a broken video replaced by
// its poster, a picture background and off.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/video.hpp"
#include "media/bgeffect/worker.hpp"
#include "media/codec/image_codec.hpp"
#include "media/codec/meetcam_signal.hpp"
#include "tests/media_bgeffect/test_pictures.hpp"
#include "oseg_writer.hpp"
#include "security/digest.hpp"
#include "tests/support/eventually.hpp"
#include "tests/media_bgeffect/clip_writer.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace bgeffect;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr uint32_t kW = bgtest::kPersonW, kH = bgtest::kPersonH;

using testsupport::eventually;

std::vector<uint8_t> person_picture() { return bgtest::small_person_picture(11); }

// Columns far from the person on both sides: pure background in every composed picture.
bool in_band(uint32_t x) { return x < 6 || x >= kW - 6; }

// The band's luma and chroma bytes, row by row.
std::vector<uint8_t> band(const std::vector<uint8_t>& nv12) {
  std::vector<uint8_t> b;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      if (in_band(x)) b.push_back(nv12[y * kW + x]);
  for (uint32_t r = 0; r < kH / 2; ++r)
    for (uint32_t x = 0; x < kW; ++x)
      if (in_band(x)) b.push_back(nv12[kW * kH + r * kW + x]);
  return b;
}

// The band's luma when it is one flat grey (a frame of the test clip), else -1.
int flat_luma(const std::vector<uint8_t>& nv12) {
  int v = nv12[0];
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x)
      if (in_band(x) && nv12[y * kW + x] != v) return -1;
  return v;
}

double spread(const std::vector<uint8_t>& p) {
  double s = 0;
  int n = 0;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x + 1 < 6; ++x, ++n) s += std::abs(int(p[y * kW + x]) - int(p[y * kW + x + 1]));
  return s / n;
}

std::string png(uint32_t w, uint32_t h, uint8_t seed) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(seed + i * 7 + (i / 97) * 13);
  auto p = imagecodec::encode_png_rgb(rgb, w, h);
  if (!p) throw std::runtime_error("png encoder failed");
  return std::string(p->begin(), p->end());
}

std::string sha_hex(const std::string& s) {
  auto d = crypto::sha256({base::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())});
  return base::hex_encode(base::ByteView(d.data(), d.size()));
}

std::vector<uint8_t> fitted(const std::string& picture, float ax, float ay) {
  auto slot = video::image_to_nv12(std::span(reinterpret_cast<const uint8_t*>(picture.data()), picture.size()), kW,
                                   kH, ax, ay);
  if (!slot) throw std::runtime_error("test picture does not decode");
  return *slot->latest()->second;
}

int threads_named(const char* name) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm == name) ++n;
  }
  return n;
}

class WorkerRelay : public ::testing::Test {
 protected:
  testsupport::EnvGuard env_{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir home{"od-bgworker-relay"};
  testing_relay::RelayProcess relay{{"--insecure"}};
  fs::path served = relay.data() / "backgrounds";
  fs::path clips = home.path / "clips";
  std::string poster = png(48, 36, 40), broken_poster = png(40, 30, 90), wald = png(96, 48, 3);
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<FeedSlot> feed = std::make_shared<FeedSlot>();
  std::vector<uint8_t> camera = person_picture();
  std::shared_ptr<Worker> w;
  std::string model_id;
  std::mutex log_mu;
  std::vector<std::string> lines;

  void SetUp() override {
    setenv("APPDATA", home.path.c_str(), 1);
    setenv("HOME", home.path.c_str(), 1);
    setenv("VN_MEET", ("http://127.0.0.1:" + std::to_string(relay.port()) + "/").c_str(), 1);
    fs::create_directories(served);
    fs::create_directories(clips);
    // A 2-s clip of 20 pictures, each a brighter grey; and one cut off after three quarters.
    osegtest::write_clip(clips / "strand.mkv", 20, 10, 32, 24);
    osegtest::write_clip(clips / "kurz.mkv", 20, 10, 32, 24);
    auto whole = base::read_file(clips / "kurz.mkv");
    ASSERT_TRUE(whole);
    write(served / "kurz.mkv", whole->substr(0, whole->size() * 3 / 4));  // plays a while, then fails
    write(served / "kurz-p.png", broken_poster);
    write(served / "wald.png", wald);
    // The person model comes from the catalogue: red is person.
    auto m = osegtest::red_is_person(16, 16).bytes();
    std::string model(m.begin(), m.end());
    write(served / "g.oseg", model);
    // The video and its poster are not on the relay yet: they come later in the test.
    json doc = {{"hintergruende",
                 json::array({{{"id", "strand"}, {"url", "/vn/hintergruende/datei/strand.mkv"}, {"typ", "video"},
                               {"poster", "/vn/hintergruende/datei/strand-p.png"}},
                              {{"id", "kurz"}, {"url", "/vn/hintergruende/datei/kurz.mkv"}, {"typ", "video"},
                               {"poster", "/vn/hintergruende/datei/kurz-p.png"}},
                              {{"id", "wald"}, {"url", "/vn/hintergruende/datei/wald.png"}, {"logo", "unten-rechts"}}})},
                {"effekt", {{"modelle", json::array({{{"id", "selfie-general"}, {"url", "/vn/hintergruende/datei/g.oseg"},
                                                      {"sha256", sha_hex(model)}, {"version", 1}}})}}}};
    model_id = "selfie-general-v1-" + sha_hex(model).substr(0, 12);
    write(served / "catalog.json", doc.dump());
    catalog::reset_for_tests();
    catalog::store_state({});
    publish_stats(std::nullopt);
  }
  void TearDown() override {
    w.reset();
    catalog::store_state({});
    catalog::reset_for_tests();
  }
  static void write(const fs::path& p, const std::string& s) {
    if (!base::write_file_atomic(p, s)) throw std::runtime_error("cannot write " + p.string());
  }

  void start() {
    WorkerEnv e = default_env();
    e.clock = clock;
    e.gpu = []() -> Result<std::unique_ptr<gpu::GpuEffect>> { return base::fail("no card in this test"); };
    e.model_choice = [] { return BgModelChoice::General; };
    e.processor_choice = [] { return BgProcessor::Cpu; };
    e.log = [this](std::string_view s) {
      std::lock_guard lk(log_mu);
      lines.emplace_back(s);
    };
    w = start_worker(std::move(e));
    w->register_feed(feed);
  }

  bool logged(const std::string& needle) {
    std::lock_guard lk(log_mu);
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // One camera picture through the feed and the frame signal, paced like a 30/s camera.
  milliseconds step = 34ms;  // how far the worker's clock moves per picture

  std::optional<EffectOutput> feed_one(milliseconds wait = 10s) {
    uint64_t g = w->output_generation();
    feed->put({camera, clock->now(), kW, kH});
    meetcam::signal_frame();
    std::optional<EffectOutput> out;
    if (eventually([&] { return w->output_generation() != g; }, wait)) out = w->take_output();
    clock->advance(step);
    std::this_thread::sleep_for(30ms);
    return out;
  }

  // Feeds pictures until `done` holds for an output; every output must hide the camera's background.
  template <class F>
  bool feed_until(F done, seconds limit = 30s) {
    auto until = steady_clock::now() + limit;
    while (steady_clock::now() < until) {
      auto out = feed_one();
      if (!out) continue;
      EXPECT_EQ(out->nv12.size(), camera.size());
      if (out->nv12 == camera) {
        ADD_FAILURE() << "the camera picture left unchanged";
        return false;
      }
      if (done(*out)) return true;
    }
    return false;
  }
};

TEST_F(WorkerRelay, VideoBackgroundPlaysLoopsFailsOverAndGivesWayToAPictureAndOff) {
  catalog::refresh();
  ASSERT_TRUE(catalog::wait_idle(60s));
  ASSERT_TRUE(catalog::current());
  start();
  catalog::set_choice({3, "strand"});

  // Nothing of the video downloaded yet: blurred, never the camera picture.
  int blurred = 0;
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) {
    EXPECT_LT(spread(o.nv12), spread(camera) / 3);
    return ++blurred == 40;
  }));
  EXPECT_EQ(threads_named("bg-video"), 0);

  // The poster arrives first and stands in; then the video, which takes its place.
  write(served / "strand-p.png", poster);
  const auto poster_band = band(fitted(poster, 0.0f, 0.0f));
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return band(o.nv12) == poster_band; }))
      << "the poster never showed";
  write(served / "strand.mkv", *base::read_file(clips / "strand.mkv"));
  int first = -1;
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return (first = flat_luma(o.nv12)) >= 0; }))
      << "the video never showed";

  // Its pictures change and, after the last ones, the first ones come again.
  std::set<int> seen;
  bool late = false, looped = false;
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) {
    int v = flat_luma(o.nv12);
    EXPECT_GE(v, 0) << "the background band is not a picture of the clip";
    seen.insert(v);
    if (v >= 16 + 6 * 15) late = true;
    if (late && v <= 16 + 6 * 4) looped = true;
    return looped && seen.size() >= 5;
  })) << "video values seen: " << seen.size() << " late " << late;
  EXPECT_GE(threads_named("bg-video"), 1);  // the reader, and the decoder's threads it started

  // A video cut off before its end: it plays, its reader fails, and its poster takes over for
  // good, even when the worker may try again at once (its clock now moves a second a picture).
  testing::internal::CaptureStderr();
  catalog::set_choice({3, "kurz"});
  bool played = feed_until([&](const EffectOutput& o) { return flat_luma(o.nv12) >= 0; });
  step = 1100ms;
  const auto broken_band = band(fitted(broken_poster, 0.0f, 0.0f));
  bool poster_shown = played && feed_until([&](const EffectOutput& o) { return band(o.nv12) == broken_band; });
  int stayed = 0;
  for (int i = 0; poster_shown && i < 5; ++i)
    if (auto o = feed_one(); o && band(o->nv12) == broken_band) ++stayed;
  step = 34ms;
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(played) << err;
  ASSERT_TRUE(poster_shown) << err;
  EXPECT_EQ(stayed, 5) << "the broken video was tried again";
  std::string path = (catalog::dir() / "kurz.mkv").string();
  EXPECT_NE(err.find("[backgrounds] video " + path + ": read: "), std::string::npos) << err;
  EXPECT_TRUE(eventually([&] { return threads_named("bg-video") == 0; }, 10s));

  // Back to the video, then a picture: fitted at its anchors, byte for byte, and the video thread ends.
  catalog::set_choice({3, "strand"});
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return flat_luma(o.nv12) >= 0; }));
  catalog::set_choice({3, "wald"});
  const auto wald_band = band(fitted(wald, 1.0f, 1.0f));
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return band(o.nv12) == wald_band; }));
  EXPECT_TRUE(eventually([&] { return threads_named("bg-video") == 0; }, 10s));

  // The video again, then off: no output, no figures, and the video stops.
  catalog::set_choice({3, "strand"});
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return flat_luma(o.nv12) >= 0; }));
  ASSERT_TRUE(current_stats());
  EXPECT_EQ(current_stats()->model, model_id);
  EXPECT_TRUE(logged("[backgrounds] model general -> general " + model_id + " (16x16)"));
  catalog::set_choice({});
  uint64_t g = w->output_generation();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(feed_one(100ms));
  EXPECT_EQ(w->output_generation(), g);
  EXPECT_FALSE(current_stats());
  EXPECT_EQ(threads_named("bg-video"), 0);
}

TEST_F(WorkerRelay, AVideoThatArrivesBrokenIsTriedOnceAndItsPosterStays) {
  write(served / "strand-p.png", poster);
  catalog::refresh();
  ASSERT_TRUE(catalog::wait_idle(60s));
  start();
  catalog::set_choice({3, "strand"});
  const auto poster_band = band(fitted(poster, 0.0f, 0.0f));
  ASSERT_TRUE(feed_until([&](const EffectOutput& o) { return band(o.nv12) == poster_band; }));

  // The video arrives, but no decoder makes a picture of it.
  osegtest::write_clip(clips / "broken.mkv", 20, 10, 32, 24, true);
  write(served / "strand.mkv", *base::read_file(clips / "broken.mkv"));
  testing::internal::CaptureStderr();
  step = 300ms;  // several of the worker's one-a-second attempts go by
  int stayed = 0;
  for (int i = 0; i < 30; ++i)
    if (auto o = feed_one(); o && band(o->nv12) == poster_band) ++stayed;
  step = 34ms;
  std::string err = testing::internal::GetCapturedStderr();
  std::string line = "[backgrounds] video " + (catalog::dir() / "strand.mkv").string() + ": ";
  auto at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "tried more than once: " << err;
  EXPECT_EQ(stayed, 30);
}

}  // namespace
