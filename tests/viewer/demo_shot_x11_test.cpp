// The screenshot mode's demo session as a real process: the session view shows the demo
// picture; the scene "tip" keeps the clipboard tooltip up, "mehr" is a named point that
// the frame-20 click opens, "bereich" switches the area selection on with its preset.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tests/relay/relay_process.hpp"
#include "tests/support/gui_ondara.hpp"
#include "tests/support/jpeg_file.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Jpeg;

// Where two shots differ (some channel by more than 40): the bounding box and the pixel count.
struct Diff {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
};

Diff differ(const Jpeg& a, const Jpeg& b) {
  Diff d;
  for (int y = 0; y < std::min(a.h, b.h); ++y)
    for (int x = 0; x < std::min(a.w, b.w); ++x) {
      auto p = a.at(x, y), q = b.at(x, y);
      bool apart = false;
      for (int i = 0; i < 3; ++i) apart = apart || std::abs(p[size_t(i)] - q[size_t(i)]) > 40;
      if (!apart) continue;
      ++d.count;
      d.x0 = std::min(d.x0, x), d.y0 = std::min(d.y0, y), d.x1 = std::max(d.x1, x), d.y1 = std::max(d.y1, y);
    }
  return d;
}

int brightness(std::array<int, 3> p) { return p[0] + p[1] + p[2]; }

class DemoSessionShot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pointer away from where the window opens, so that no run hovers anything.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr) << "no X display (DISPLAY from scripts/test-env.sh)";
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, DisplayWidth(d, 0) - 1, DisplayHeight(d, 0) - 1);
    XSync(d, False);
    XCloseDisplay(d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::optional<Jpeg> shot(const std::string& scene) {
    // Every run in a folder of its own, so that no run finds what an earlier one left.
    std::string name = scene + "-" + std::to_string(++runs_);
    fs::path file = dir_ / (name + ".jpg");
    testsupport::GuiOndara run(dir_ / name, "ws://127.0.0.1:1/vn/ws",
                               {"--shot", file.string(), "--sessiondemo", scene, "--shotwait", "40"},
                               {"VN_TESTHOST=1", "VN_AUTOCONFIRM=1"});
    auto code = run.wait_exit(60000ms);
    EXPECT_EQ(code, std::optional<int>(0)) << scene << ": " << run.err();
    return testsupport::decode_jpeg_file(file);
  }

  fs::path dir_ = testing_relay::make_temp_dir("demo-shot");
  int runs_ = 0;
};

TEST_F(DemoSessionShot, EachSceneChangesThePictureWhereItShould) {
  auto plain = shot("keine"), again = shot("keine");
  ASSERT_TRUE(plain && again);
  ASSERT_EQ(plain->w, 1100);
  // The same run twice gives the same picture: the differences below are the scenes'.
  EXPECT_LT(differ(*plain, *again).count, 50);
  // The session view shows the demo gradient below its bar: blue 140, red rising to the right.
  EXPECT_NEAR(plain->at(550, 400)[2], 140, 12);
  EXPECT_GT(plain->at(1000, 400)[0], plain->at(100, 400)[0] + 100);

  // "tip": a tooltip just under the bar, nothing else.
  auto tip = shot("tip");
  ASSERT_TRUE(tip);
  Diff t = differ(*plain, *tip);
  EXPECT_GT(t.count, 2000);
  EXPECT_LT(t.y1, 140);
  EXPECT_GT(t.x1 - t.x0, 150);

  // "mehr": the click at the named point opens the menu, which reaches far down over the picture.
  auto more = shot("mehr");
  ASSERT_TRUE(more);
  Diff m = differ(*plain, *more);
  EXPECT_GT(m.count, 20000);
  EXPECT_GT(m.y1 - m.y0, 250);

  // "bereich": outside the preset (0.2, 0.22)-(0.62, 0.68) the picture is shaded, inside it is not.
  auto area = shot("bereich");
  ASSERT_TRUE(area);
  EXPECT_LT(std::abs(brightness(area->at(451, 370)) - brightness(plain->at(451, 370))), 40);
  for (auto [x, y] : {std::pair{60, 650}, std::pair{1050, 150}, std::pair{900, 600}})
    EXPECT_LT(brightness(area->at(x, y)), brightness(plain->at(x, y)) - 60) << x << "," << y;
}

}  // namespace
