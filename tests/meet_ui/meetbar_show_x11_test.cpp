// A demo scene drawn through the meeting window in a real window on the test X
// server, narrow and wide: the overflow button and its menu (opened with a real
// pointer click) appear only in the narrow one, the priority-0 buttons in both.
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/gui_start.hpp"
#include "meet/ui/demo_scene.hpp"
#include "meet/ui/test_pictures.hpp"
#include "meet/ui/toolbar.hpp"
#include "meet/ui/window.hpp"
#include "tests/support/env.hpp"
#include "gui/style.hpp"
#include "gui/toolkit.hpp"

// The window system's headers last: their macros clash with the names above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include "tests/support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using namespace meetwindow;

// What the window publishes to the clicking thread.
struct Probe {
  // 0 is X's "no window" value, so the clicking thread reads it as "not attached yet" and keeps
  // waiting.
  std::atomic<::Window> window{0};
  std::atomic<bool> close{false};
  // Guards items and frames, which the drawing thread writes and the clicking thread reads; the
  // two atomics above do without it.
  std::mutex mu;
  std::map<std::string, ui::ItemRect> items;
  int frames = 0;
};

class DemoApp final : public main::WindowApp {
 public:
  explicit DemoApp(Probe& probe) : probe_(probe) { demo_scene(demo_, 4); }
  void attach_window(void* w) override { probe_.window = glfwGetX11Window(static_cast<GLFWwindow*>(w)); }
  void update_frame(ImGuiContext* ctx, main::Frame& frame) override {
    // Comes before show() so that last_items() below reports what this frame drew.
    ui::begin_items();
    if (!pictures_) pictures_ = test_pictures();
    show(ctx, demo_.input, demo_.view, *pictures_, &frame);
    {
      // Map and counter change under one lock, so a reader gets a frame's rectangles together with
      // the matching count.
      std::lock_guard lk(probe_.mu);
      probe_.items.clear();
      for (const auto& [n, r] : ui::last_items()) probe_.items[n] = r;
      ++probe_.frames;
    }
    // Asks for another frame without any input, so the count can climb to the 8 that the clicker
    // waits for and an opened menu can reach the probe.
    frame.request_repaint_after(30ms, base::system_clock()->now());
  }
  bool wants_close() const override { return probe_.close.load(); }
  ~DemoApp() override { pictures_.reset(); }

 private:
  Probe& probe_;
  DemoRecord demo_;
  std::optional<MeetPictures> pictures_;
};

struct Seen {
  bool dots = false, menu = false;
  std::vector<int> shown;  // toolbar actions drawn as buttons
  std::string failure;
};

// Runs the window loop on the calling thread while a second thread watches the probe, clicks, and
// asks for the close. That thread fills in seen, which is read here only after the join.
Seen run_at(Display* dpy, int width) {
  Probe probe;
  Seen seen;
  std::atomic<bool> done{false};
  std::thread clicker([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    auto items = [&] {
      std::lock_guard lk(probe.mu);
      return std::pair{probe.items, probe.frames};
    };
    // done ends the wait early when the window loop returns before 8 frames were drawn, for
    // example on an error.
    while (!done.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        seen.failure = "the window did not settle";
        break;
      }
      auto [it, frames] = items();
      if (probe.window.load() == 0 || frames < 8) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      // Only action numbers 0 to 15 are looked up; a toolbar action of 16 or more would never get
      // into shown.
      for (int a = 0; a < 16; ++a) {
        if (it.count("meet.tb." + std::to_string(a))) seen.shown.push_back(a);
      }
      seen.dots = it.count("meet.tb.dots") > 0;
      if (seen.dots) {
        auto r = it.at("meet.tb.dots");
        // A click a loaded machine lost is tried again.
        for (int attempt = 0; attempt < 3 && !seen.menu; ++attempt) {
          // Aims at the middle of the button: x0 = 100 and x1 = 140 give x = 120.
          testsupport::xtest_click(dpy, probe.window.load(), int((r.x0 + r.x1) / 2), int((r.y0 + r.y1) / 2));
          auto until = std::chrono::steady_clock::now() + 4s;
          while (std::chrono::steady_clock::now() < until && !seen.menu) {
            auto [after, n] = items();
            // rfind with position 0 can match only at the start, so this is a prefix test.
            for (const auto& [name, rect] : after) seen.menu |= name.rfind("meet.menu.", 0) == 0;
            std::this_thread::sleep_for(30ms);
          }
        }
      }
      break;
    }
    // Reached after a timeout as well as after success, since this flag is how the clicker asks
    // the window to close.
    probe.close.store(true);
  });
  main::WindowOptions options;
  options.width = width;
  options.height = 720;
  options.min_width = 320;
  options.resizable = false;
  auto err = main::run_window(options, {}, [&](ImGuiContext* context) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(context);
    return std::make_unique<DemoApp>(probe);
  });
  done.store(true);
  clicker.join();
  // Runs after the join, so it cannot race with the clicker, and a window error replaces the
  // clicker's own message.
  if (err) seen.failure = *err;
  return seen;
}

TEST(MeetbarShowX11, OverflowOnlyInTheNarrowWindow) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "this test needs the test X server (source scripts/test-env.sh)";
  testsupport::TempDir dir{"od-meetbar-show"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // Same scene and argument as in DemoApp, so the expected items match what the windows draw.
  DemoRecord demo;
  demo_scene(demo, 4);
  auto items = leiste::toolbar_items(leiste::toolbar_facts(demo.input, demo.view));
  Seen narrow = run_at(dpy, 520);
  Seen wide = run_at(dpy, 1600);
  XCloseDisplay(dpy);
  // Checked first, because a failed run may leave shown empty and the checks below would then
  // mislead.
  ASSERT_TRUE(narrow.failure.empty()) << narrow.failure;
  ASSERT_TRUE(wide.failure.empty()) << wide.failure;
  EXPECT_TRUE(narrow.dots);
  EXPECT_TRUE(narrow.menu) << "a click on the overflow button opens its menu";
  EXPECT_FALSE(wide.dots);
  EXPECT_FALSE(wide.menu);
  for (const auto& item : items) {
    bool in_narrow = std::find(narrow.shown.begin(), narrow.shown.end(), int(item.action)) != narrow.shown.end();
    bool in_wide = std::find(wide.shown.begin(), wide.shown.end(), int(item.action)) != wide.shown.end();
    // The wide window must show every item, whereas the narrow one is held only to priority 0;
    // other items may or may not appear there.
    EXPECT_TRUE(in_wide) << int(item.action);
    if (item.priority == 0) {
      EXPECT_TRUE(in_narrow) << int(item.action);
    }
  }
}

}  // namespace
