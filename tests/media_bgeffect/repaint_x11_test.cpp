// A composed picture wakes the user interface's event loop: a GLFW window
// waiting in glfwWaitEvents (Xvfb) returns once the worker has an output and
// asks for a repaint through the registered hook.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "media/bgeffect/catalog.hpp"
#include "media/bgeffect/compose.hpp"
#include "media/bgeffect/settings.hpp"
#include "media/bgeffect/worker.hpp"
#include "oseg_writer.hpp"
#include "tests/support/env.hpp"

namespace {

using namespace std::chrono_literals;
using namespace bgeffect;

// Three threads meet here. The test thread sits in the event loop, a camera thread hands the
// worker a single picture, and a watchdog bounds the wait. The repaint hook records the worker's
// output generation, counts the call and posts an empty event, and the loop then rechecks the
// counter. Shared state is atomic, and the hook is unregistered before the worker and window go.
constexpr uint32_t kW = 64, kH = 48;

// Fixes each input the worker would otherwise take from its surroundings: the card factory fails,
// the processor is chosen, and with no server model the small app model is supplied.
WorkerEnv test_env(std::shared_ptr<base::ManualClock> clock) {
  WorkerEnv e;
  e.clock = clock;
  e.gpu = []() -> Result<std::unique_ptr<gpu::GpuEffect>> { return base::fail("no card in this test"); };
  e.model_choice = [] { return BgModelChoice::General; };
  e.processor_choice = [] { return BgProcessor::Cpu; };
  e.server_model = [](BgModelChoice) { return std::optional<ServerModel>(); };
  e.app_model = [](BgModelChoice) { return osegtest::red_is_person(16, 16).bytes(); };
  e.model_identity = [](bool l) { return std::string(l ? "bundled-landscape" : "bundled-general"); };
  e.tuning = [](bool) { return Tuning{}; };
  e.frame_count = [] { return uint64_t(0); };
  e.wait_frame = [](uint64_t, std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); };
  e.log = [](std::string_view) {};
  return e;
}

TEST(EffectRepaintX11, AnOutputWakesAWindowWaitingForEvents) {
  testsupport::EnvGuard env_guard{"APPDATA", "HOME", "VN_CONFIG", "VN_MEET"};
  testsupport::TempDir dir{"od-bgrepaint"};
  setenv("APPDATA", dir.path.c_str(), 1);
  setenv("HOME", dir.path.c_str(), 1);
  catalog::reset_for_tests();
  catalog::store_state({2, ""});  // strong blur

  ASSERT_TRUE(glfwInit()) << "GLFW needs the X display of the test run";
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* win = glfwCreateWindow(320, 200, "Meeting", nullptr, nullptr);
  ASSERT_NE(win, nullptr);
  // The window's own first events (mapping, exposure) are taken before the wait.
  auto settle = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < settle) glfwPollEvents();

  auto clock = std::make_shared<base::ManualClock>();
  auto worker = start_worker(test_env(clock));
  std::atomic<int> repaints{0};
  std::atomic<uint64_t> generation_at_repaint{0};
  register_repaint([&] {
    // The order matters: the generation is stored before the count, and the event comes last, so
    // the woken loop finds the count raised instead of waiting again.
    generation_at_repaint = worker->output_generation();
    ++repaints;
    glfwPostEmptyEvent();
  });

  std::vector<uint8_t> pic(compose::nv12_size(kW, kH), 128);
  // Luma runs from 40 to 199 (i = 5 gives 40 + 185 % 160 = 65) over neutral chroma, so blurring
  // has texture to change.
  for (uint32_t i = 0; i < kW * kH; ++i) pic[i] = uint8_t(40 + (i * 37) % 160);
  std::atomic<bool> done{false}, timed_out{false};
  std::thread camera([&] {
    // The pause lets the test thread normally be waiting already when the picture arrives.
    std::this_thread::sleep_for(300ms);
    worker->set_request({pic, clock->now(), kW, kH});
  });
  // Ends a wait that nothing else ended, so a missing wake-up fails instead of hanging.
  std::thread watchdog([&] {
    // At most 300 steps of 100 ms, about 30 s; checking done each step keeps the join short.
    for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) {
      timed_out = true;
      glfwPostEmptyEvent();
    }
  });
  while (repaints == 0 && !timed_out) glfwWaitEvents();
  done = true;
  camera.join();
  watchdog.join();

  EXPECT_FALSE(timed_out) << "the repaint request did not wake glfwWaitEvents";
  ASSERT_GE(repaints.load(), 1);
  EXPECT_GE(generation_at_repaint.load(), 1u) << "the repaint comes after an output";
  auto out = worker->take_output();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->nv12.size(), pic.size());
  EXPECT_NE(out->nv12, pic) << "the camera picture never leaves unprocessed";

  // The hook refers to this test's locals, so it goes first.
  register_repaint(nullptr);
  worker.reset();
  catalog::store_state({});
  catalog::reset_for_tests();
  glfwDestroyWindow(win);
  glfwTerminate();
}

}  // namespace
