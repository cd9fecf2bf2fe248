// The request window opened for real under the test X server: a click of the
// pointer on "allow" answers the request the window drew, once the buttons are armed.
#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/gui_start.hpp"
#include "tests/support/env.hpp"
#include "ui/confirmui_request.hpp"
#include "gui/style.hpp"
#include "viewer/incoming_request.hpp"

// The window system's headers last: their macros clash with the names above.
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "tests/support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;

// What the window tells the clicking thread; owned by the test, so it outlives the window.
struct Probe {
  std::atomic<Window> window{0};
  std::atomic<bool> close{false};
  std::mutex mu;
  confirmui::Box allow{};
  bool armed = false;
};

// Draws the request window every frame and publishes where its allow button is.
class RequestApp final : public main::WindowApp {
 public:
  RequestApp(std::shared_ptr<app_core::HostState> shared, Probe& probe) : shared_(std::move(shared)), probe_(probe) {}
  void attach_window(void* w) override { probe_.window = glfwGetX11Window(static_cast<GLFWwindow*>(w)); }
  void update_frame(ImGuiContext*, main::Frame& frame) override {
    app_session::show_incoming_request(*shared_, std::chrono::steady_clock::now());
    {
      std::lock_guard lk(probe_.mu);
      probe_.allow = confirmui::last_layout().allow;
      probe_.armed = confirmui::last_layout().allow_enabled;
    }
    frame.request_repaint_after(30ms, base::system_clock()->now());
  }
  bool wants_close() const override { return probe_.close.load(); }

 private:
  std::shared_ptr<app_core::HostState> shared_;
  Probe& probe_;
};

TEST(RequestWindowX11, APointerClickOnAllowAnswersTheDrawnRequest) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display && *display) << "this test needs the test X server (source scripts/test-env.sh)";
  testsupport::TempDir dir{"od-request-x11"};
  setenv("VN_CONFIG", dir.path.c_str(), 1);
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr) << "cannot open the test X server";
  int ev, er, maj, min;
  ASSERT_TRUE(XTestQueryExtension(dpy, &ev, &er, &maj, &min)) << "the X server has no XTEST";

  auto shared = app_core::make_host_state({});
  app_core::IncomingRequest r;
  r.number = 41;
  r.code = "4821";
  r.name = "Anna Schmidt";
  r.asked_at = std::chrono::steady_clock::now();
  shared->incoming_request.set(r);

  Probe probe;
  std::atomic<bool> done{false};  // the window's run is over
  std::string failure;
  std::thread clicker([&] {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    auto give_up = [&](std::string why) {
      failure = std::move(why);
      probe.close.store(true);
    };
    while (!probe.window.load()) {
      if (done.load()) return;
      if (std::chrono::steady_clock::now() > deadline) return give_up("the window did not open");
      std::this_thread::sleep_for(20ms);
    }
    while (shared->request_answer.get().answer == 0) {
      if (done.load()) return;
      if (std::chrono::steady_clock::now() > deadline) return give_up("no answer after clicking allow");
      confirmui::Box b;
      bool armed;
      {
        std::lock_guard lk(probe.mu);
        b = probe.allow;
        armed = probe.armed;
      }
      if (armed && b.x1 > b.x0) {
        testsupport::xtest_click(dpy, probe.window.load(), int((b.x0 + b.x1) / 2), int((b.y0 + b.y1) / 2));
      }
      std::this_thread::sleep_for(200ms);
    }
    probe.close.store(true);
  });

  main::WindowOptions options;
  options.width = 900;
  options.height = 700;
  auto err = main::run_window(options, {}, [&](ImGuiContext* context) -> std::unique_ptr<main::WindowApp> {
    widgets::install_style(context);
    return std::make_unique<RequestApp>(shared, probe);
  });
  done.store(true);
  clicker.join();
  XCloseDisplay(dpy);
  ASSERT_FALSE(err) << *err;
  ASSERT_TRUE(failure.empty()) << failure;
  auto answer = shared->request_answer.get();
  EXPECT_EQ(answer.answer, 1);
  EXPECT_EQ(answer.number, 41u);
}

}  // namespace
