// The host's long-lived X connections (clipboard, local-input watch, key hook, input
// injection, tray icon) when their X server goes away: Xlib's default would end the
// whole program from whichever thread noticed first; ours end their loops and answer.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/x11_clipboard.hpp"
#include "platform/x11_input.hpp"
#include "platform/x11_keyhook.hpp"
#include "platform/x11_link.hpp"
#include "platform/x11_local_input.hpp"
#include "platform/x11_tray.hpp"
#include "tests/support/eventually.hpp"
#include "tests/viewer/second_display.hpp"

#include <X11/Xlib.h>
#undef Status

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

bool thread_named(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found = true;
  }
  closedir(dir);
  return found;
}

// The child's exit codes say what failed.
enum Code : int {
  kOk = 0,
  kOpen = 10,
  kThreadsNotStarted = 11,
  kThreadsLive = 12,
  kClipboardRead = 13,
  kClipboardWrite = 14,
};

int child_body(const std::string& display, int ready_fd, int go_fd) {
  setenv("DISPLAY", display.c_str(), 1);
  auto clip = platform::X11Clipboard::open(display);
  auto watch = platform::X11LocalInput::start([](const platform::RawInputEvent&) {}, display);
  auto input = platform::X11Input::open(display);
  auto tray = platform::X11TrayIcon::open(display);
  auto opened = platform::x11link::open(display);
  if (!clip || !watch || !input || !tray || !opened) return kOpen;
  Display* own = *opened;
  Window w = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(own, w);
  XSync(own, False);
  // The hook opens its connection on its own thread: its first round says it is up.
  std::atomic<bool> hook_up{false};
  platform::KeyHookCalls calls;
  calls.capture = [] { return false; };
  calls.round = [&](const auto&, const auto&) { hook_up = true; };
  platform::X11KeyHook hook(uint64_t(w), false, calls);
  if (!eventually([&] { return hook_up && thread_named("clipboard") && thread_named("local-input"); }))
    return kThreadsNotStarted;
  (void)!write(ready_fd, "1", 1);
  char c;
  if (read(go_fd, &c, 1) != 1) return kOpen;  // the server is gone now
  // Touch every layer: a request on the dead connection is where Xlib would end us.
  (void)(*input)->key_vk(0x41, false, true);
  (void)(*input)->key_vk(0x41, false, false);
  (void)(*tray)->pump(50ms);
  auto read_back = (*clip)->read_text(1024);
  if (read_back) return kClipboardRead;
  if ((*clip)->write_text("after the server")) return kClipboardWrite;
  if (!eventually([] { return !thread_named("local-input") && !thread_named("keyboard-hook"); }))
    return kThreadsLive;
  // Everything is taken down with the server gone; only a process still here answers.
  tray->reset();
  input->reset();
  watch->reset();
  clip->reset();
  return kOk;
}

TEST(X11ServerGone, TheHostsConnectionsEndTheirLoopsAndTheProgramLivesOn) {
  testsupport::SecondDisplay screen("800x600x24");
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    _exit(child_body(screen.name(), ready[1], go[0]));
  }
  close(ready[1]);
  close(go[0]);
  char c = 0;
  const bool up = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (up) screen.stop();
  // A child that died with the server has closed its end: the write must not end us.
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  (void)!write(go[1], "1", 1);
  signal(SIGPIPE, old_pipe);
  close(go[1]);
  int status = 0;
  for (int i = 0; i < 1500 && waitpid(child, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (waitpid(child, &status, WNOHANG) == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the program hung after its X server went away";
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the program died with its X server (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), kOk) << "see the child's codes: 1 is Xlib ending the program";
}

}  // namespace
