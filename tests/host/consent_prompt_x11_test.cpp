// `ondara --consent-prompt` as a real process on the test X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "host/consent_files.hpp"
#include "tests/diag/ondara_run.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/env.hpp"
#include "tests/support/gui_ondara.hpp"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

#include "tests/support/x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Runs the prompt with `args` and extra environment; its exit code (killed after 30 s: -1).
int run_prompt(const std::vector<std::string>& args, const std::vector<std::string>& extra, bool display = true) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (display) {
    const char* d = std::getenv("DISPLAY");
    env.push_back(std::string("DISPLAY=") + (d ? d : ":0"));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  env = testsupport::with_machine_data(std::move(env));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {ONDARA_BUILD_DIR "/ondara", "--consent-prompt"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -2;
  auto end = std::chrono::steady_clock::now() + 30s;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ConsentPromptProcess, ScreenshotSwitchSavesThePictureOrFails) {
  TempDir dir;
  std::string cfg = "VN_CONFIG=" + dir.path.string(), home = "HOME=" + dir.path.string();
  fs::path shot = dir.path / "prompt.jpg";
  EXPECT_EQ(run_prompt({"demo"}, {cfg, home, "VN_PROMPT_SHOT=" + shot.string()}), 0);
  auto png = base::read_file(shot);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 2), "\xFF\xD8");  // a JPEG picture
  // A picture that cannot be saved is a failure, not a success.
  EXPECT_EQ(run_prompt({"demo"}, {cfg, home, "VN_PROMPT_SHOT=" + (dir.path / "no/such/dir/p.jpg").string()}), 1);
  EXPECT_EQ(run_prompt({"demo"}, {cfg, home, "VN_PROMPT_SHOT=" + shot.string(), "VN_PROMPT_SHOT_CANCELLED=1"}), 0);
}

TEST(ConsentPromptProcess, DeclineSwitchCancelMarkerAndNoDisplay) {
  TempDir dir;
  std::string cfg = "VN_CONFIG=" + dir.path.string(), home = "HOME=" + dir.path.string();
  EXPECT_EQ(run_prompt({"n1", "1234"}, {cfg, home, "VN_PROMPT_SHOT_EXIT=0"}), 7);
  ASSERT_TRUE(confirmsite::write_cancel_at(dir.path, "n1"));
  EXPECT_EQ(run_prompt({"n1", "1234"}, {cfg, home, "VN_PROMPT_SHOT_EXIT=0"}), 8);
  // Nobody can be asked without a display: no answer, the host's 30 s rule decides.
  EXPECT_EQ(run_prompt({"n2", "1234"}, {cfg, home}, false), 1);
}

// Without a window manager the window opens where the program puts it: on RandR's
// primary monitor (the right half here), centred, not at 0,0 on the left one.
TEST(ConsentPromptProcess, TheWindowOpensCentredOnThePrimaryMonitor) {
  diagtest::TwoMonitorDisplay screen;
  TempDir dir;
  auto env = testsupport::with_machine_data({"PATH=/usr/bin:/bin", "DISPLAY=" + screen.name(),
                                             "VN_CONFIG=" + dir.path.string(), "HOME=" + dir.path.string(),
                                             "LIBGL_ALWAYS_SOFTWARE=1"});
  pid_t pid = testsupport::exec_child({ONDARA_BUILD_DIR "/ondara", "--consent-prompt", "demo"}, env,
                                      (dir.path / "out.txt").string(), (dir.path / "out.txt").string());
  Display* dpy = XOpenDisplay(screen.name().c_str());
  ASSERT_NE(dpy, nullptr);
  Window w = 0;
  testsupport::wait_for([&] { return (w = testsupport::window_of_pid(dpy, pid, true)) != 0; }, 30s);
  XWindowAttributes a{};
  bool got = w && XGetWindowAttributes(dpy, w, &a);
  XCloseDisplay(dpy);
  testsupport::end_child(pid);
  ASSERT_TRUE(got) << "no prompt window\n" << testsupport::slurp(dir.path / "out.txt");
  EXPECT_NEAR(a.x + a.width / 2, 960 + 480, 2) << a.x << "," << a.y << " " << a.width << "x" << a.height;
  EXPECT_NEAR(a.y + a.height / 2, 540, 2) << a.x << "," << a.y << " " << a.width << "x" << a.height;
}

}  // namespace
