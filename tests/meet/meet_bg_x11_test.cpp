// The background effect in a real meeting: a real `ondara` window whose synthetic
// camera shows a photograph of a person before a moving background, with the strong
// blur chosen, and a command-line participant that keeps the camera picture it gets.
// In that picture the person stays sharp and the background is blurred, told by the
// local contrast inside and outside the photograph's hand-drawn person mask.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.hpp"
#include "media/codec/colour_convert.hpp"
#include "tests/media_bgeffect/person_photos.hpp"
#include "tests/meet/child.hpp"
#include "tests/meet_rtc/netns.hpp"
#include "tests/meet_ui/meet_x11_driver.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/slurp.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::wait_for;

constexpr uint32_t kW = 640, kH = 360;

struct PrivateNetwork {
  std::string why = rtctest::enter_private_network();
};

// Luma (0..255) of an RGB picture.
std::vector<float> luma_of(const bgtest::Rgb& p) {
  std::vector<float> l(size_t(p.w) * p.h);
  for (size_t i = 0; i < l.size(); ++i)
    l[i] = 0.299f * p.px[3 * i] + 0.587f * p.px[3 * i + 1] + 0.114f * p.px[3 * i + 2];
  return l;
}

// Mean absolute difference to the right and lower neighbour over the pixels whose 9 x 9
// neighbourhood lies wholly inside (want true) or wholly outside the mask, so that the
// edge of the person, where the effect blends, counts for neither.
double local_contrast(const std::vector<float>& l, const std::vector<uint8_t>& person, uint32_t w, uint32_t h,
                      bool want) {
  double sum = 0;
  size_t n = 0;
  for (uint32_t y = 4; y + 4 < h; ++y)
    for (uint32_t x = 4; x + 4 < w; ++x) {
      bool all = true;
      for (int dy = -4; dy <= 4 && all; dy += 2)
        for (int dx = -4; dx <= 4 && all; dx += 2) all = bool(person[size_t(y + dy) * w + x + dx]) == want;
      if (!all) continue;
      size_t i = size_t(y) * w + x;
      sum += std::abs(l[i] - l[i + 1]) + std::abs(l[i] - l[i + w]);
      ++n;
    }
  return n ? sum / double(n) : 0;
}

std::optional<bgtest::Rgb> read_ppm(const fs::path& p) {
  auto bytes = base::read_file(p, 64u << 20);
  if (!bytes) return std::nullopt;
  unsigned w = 0, h = 0, max = 0;
  int used = 0;
  if (std::sscanf(bytes->c_str(), "P6 %u %u %u%n", &w, &h, &max, &used) != 3 || max != 255) return std::nullopt;
  size_t at = size_t(used) + 1;
  if (bytes->size() < at + size_t(w) * h * 3) return std::nullopt;
  bgtest::Rgb out{w, h, std::vector<uint8_t>(bytes->begin() + long(at), bytes->begin() + long(at + size_t(w) * h * 3))};
  return out;
}

class MeetBackground : public ::testing::Test {
 protected:
  PrivateNetwork net;
  fs::path dir = testing_relay::make_temp_dir("meetbg");
  testing_relay::TestCa ca{[this] {
    fs::create_directories(dir / "ca");
    return dir / "ca";
  }()};
  testing_relay::RelayProcess relay{{"--tls-cert", ca.cert.string(), "--tls-key", ca.key.string(), "--token",
                                     "alice:tok-alice", "--media", std::string(rtctest::kNetnsAddress) + ":0"}};
  std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
  Display* dpy = nullptr;
  meetx11::Driver x{nullptr};
  std::unique_ptr<testsupport::GuiOndara> app;

  void SetUp() override {
    ASSERT_TRUE(net.why.empty()) << net.why;
    const char* shown = std::getenv("DISPLAY");
    ASSERT_NE(shown, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    dpy = XOpenDisplay(shown);
    ASSERT_NE(dpy, nullptr) << "cannot open " << shown;
    x = meetx11::Driver(dpy);
  }
  void TearDown() override {
    app.reset();
    if (dpy) XCloseDisplay(dpy);
    if (HasFailure()) {
      std::fprintf(stderr, "pictures and logs kept in %s\n", dir.c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string why() {
    return app ? "\n--- stderr\n" + app->err() + "\n--- items\n" + testsupport::slurp(app->dir() / "items.txt") : "";
  }
};

TEST_F(MeetBackground, ThePersonStaysSharpAndTheBackgroundIsBlurred) {
  // The astronaut's upper body at the camera's size, her hand-drawn mask beside it.
  auto pic = bgtest::crop_scale(bgtest::photo("astronaut"), 0, 0, 512, 288, kW, kH);
  auto cover = bgtest::crop_scale(bgtest::hand_mask("astronaut"), 0, 0, 512, 288, kW, kH);
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> person(size_t(kW) * kH), file;
  for (size_t i = 0; i < person.size(); ++i) person[i] = cover.px[3 * i] >= 128;
  std::vector<uint8_t> nv12;
  h264::rgb_to_nv12(pic.px, kW, kH, nv12);
  for (uint32_t v : {kW, kH})
    for (int k = 0; k < 4; ++k) file.push_back(uint8_t(v >> (8 * k)));
  file.insert(file.end(), nv12.begin(), nv12.end());
  for (uint8_t p : person) file.push_back(p ? 255 : 0);
  ASSERT_TRUE(base::write_file_atomic(dir / "camera.bin", std::string(file.begin(), file.end())));

  fs::path home = dir / "anna";
  fs::create_directories(home / ".config/vantora/backgrounds");
  ASSERT_TRUE(base::write_file_atomic(home / ".config/vantora/account.json",
                                      R"({"user":"alice","token":"tok-alice","synced":0})"));
  ASSERT_TRUE(base::write_file_atomic(home / ".config/vantora/backgrounds/choice.txt", "blur-stark"));
  const char* pulse = std::getenv("PULSE_SERVER");
  app = std::make_unique<testsupport::GuiOndara>(
      home, relay.ws_url(), std::vector<std::string>{},
      std::vector<std::string>{"VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(), "VN_TESTCAM=1",
                               "VN_TESTCAM_PICTURE=" + (dir / "camera.bin").string(), "VN_AUTOCONFIRM=1",
                               std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe,
                               std::string("PULSE_SERVER=") + (pulse ? pulse : "")});

  // A starts a meeting and joins it with the camera on.
  Window main = x.main_window(*app);
  ASSERT_NE(main, 0u) << "the main window did not come up" << why();
  ASSERT_TRUE(x.click_until(*app, main, "nav:meet", "meet.start")) << why();
  ASSERT_TRUE(x.click(*app, main, "meet.start")) << why();
  std::string id, pass;
  ASSERT_TRUE(wait_for([&] {
    for (auto& [name, r] : app->items()) {
      if (name.starts_with("meet:id:")) id = name.substr(8);
      if (name.starts_with("meet:password:")) pass = name.substr(14);
    }
    return !id.empty() && !pass.empty();
  }, 20s)) << why();
  Window meeting = x.window_titled(*app);
  ASSERT_NE(meeting, 0u) << "the meeting window did not open" << why();
  ASSERT_TRUE(x.click(*app, meeting, "meet.prejoin.join")) << why();
  ASSERT_TRUE(wait_for([&] { return app->item("meet.tb.people").has_value(); }, 20s)) << why();

  // Dora receives the camera for a while and keeps the newest picture.
  fs::create_directories(dir / "dora" / "cfg");
  const fs::path got_file = dir / "dora" / "camera.ppm";
  meettest::Child dora({ONDARA_BUILD_DIR "/ondara", "--meetempfang", "--join", id, pass, "--name", "Dora",
                        "--seconds", "12", "--save-camera", got_file.string()},
                       {"HOME=" + (dir / "dora").string(), "VN_CONFIG=" + (dir / "dora" / "cfg").string(),
                        "VN_MEET=" + base, "SSL_CERT_FILE=" + ca.ca_cert.string(),
                        std::string("VN_RTC_PROBE=") + rtctest::kNetnsProbe});
  ASSERT_TRUE(dora.wait_for("result ", 40s)) << "Dora did not finish" << why();
  auto got = read_ppm(got_file);
  ASSERT_TRUE(got) << "no camera picture of A arrived" << why();

  // The picture that left, at the camera's size, against what the camera showed.
  auto sent = bgtest::crop_scale(*got, 0, 0, got->w, got->h, kW, kH);
  auto shown = luma_of(pic), arrived = luma_of(sent);
  double person_before = local_contrast(shown, person, kW, kH, true);
  double person_after = local_contrast(arrived, person, kW, kH, true);
  double back_before = local_contrast(shown, person, kW, kH, false);
  double back_after = local_contrast(arrived, person, kW, kH, false);
  std::printf("local contrast: person %.2f -> %.2f, background %.2f -> %.2f (received %ux%u)\n", person_before,
              person_after, back_before, back_after, got->w, got->h);
  // The coding keeps most of the person's detail; what the blur leaves of the background
  // is mostly the coder's block edges.
  EXPECT_GT(person_after, 0.8 * person_before) << "the person is not sharp";
  EXPECT_LT(back_after, 0.6 * back_before) << "the background is not blurred";
}

}  // namespace
