// The end-to-end fixtures as a developer meets them: run without a display they fail at
// once with the reason, and whatever child processes they started end with them, also
// when the test process is killed. ctest waits for the test's output pipe, so a child
// that survives holding it keeps ctest waiting until its timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kSuite = ONDARA_BUILD_DIR "/tests/session_screen_tests";

// Processes whose parent is `parent`; orphans of our children land here as we are their subreaper.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t ppid = pid_t(std::atol(stat.c_str() + close + 4));
    if (ppid == parent && state != 'Z') out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

void reap_all() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// The screen-session suite with one test, its output in a pipe; its temporary folders
// go below `tmp`: a suite that is killed cannot remove them itself.
struct SuiteRun {
  pid_t pid = -1;
  int out = -1;
  std::string text;

  SuiteRun(const std::string& filter, bool with_display, const fs::path& tmp) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid = testsupport::fork_child();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      if (!with_display) unsetenv("DISPLAY");
      setenv("TMPDIR", tmp.c_str(), 1);
      std::string f = "--gtest_filter=" + filter;
      execl(kSuite, kSuite, f.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~SuiteRun() {
    testsupport::end_child(pid);
    if (out >= 0) close(out);
  }
  // Reads until the pipe closes (every writer gone) or `limit` passes; true on close.
  bool drain(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (testsupport::read_line(out, line, left)) {
        text += line + "\n";
        continue;
      }
      text += line;
      pollfd p{out, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & POLLHUP)) return true;
    }
    return false;
  }
};

class FixtureHygiene : public ::testing::Test {
 protected:
  // Removed after TearDown has ended every process that could still write there.
  testsupport::TempDir tmp{"od-hygiene"};
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSuite)) << kSuite;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    reap_all();
    ASSERT_TRUE(children_of(getpid()).empty()) << "a child of an earlier test is still there";
  }
  void TearDown() override {
    for (pid_t p : children_of(getpid())) kill(p, SIGKILL);
    reap_all();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  // True when no process we (or the suite) started is left within `limit`.
  bool none_left(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      reap_all();
      if (children_of(getpid()).empty()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
};

TEST_F(FixtureHygiene, WithoutADisplayTheScreenSessionFailsAtOnceWithItsReasonAndLeavesNoChild) {
  const auto t0 = std::chrono::steady_clock::now();
  SuiteRun run("ScreenSession.WithoutH264TheScreenArrivesAsJpegPictures", false, tmp.path);
  ASSERT_TRUE(run.drain(20s)) << "the output stayed open: a child holds it\n" << run.text;
  int st = 0;
  ASSERT_EQ(waitpid(run.pid, &st, 0), run.pid);
  run.pid = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << "status " << st << "\n" << run.text;
  EXPECT_NE(run.text.find("DISPLAY is not set"), std::string::npos) << run.text;
  EXPECT_NE(run.text.find("[  FAILED  ] ScreenSession.WithoutH264TheScreenArrivesAsJpegPictures"), std::string::npos)
      << run.text;
  EXPECT_TRUE(none_left(2s)) << "left running: " << children_of(getpid()).size();
  // A fixture that fails to start removes what it had made already.
  std::string left;
  for (const auto& e : fs::directory_iterator(tmp.path)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");
}

TEST_F(FixtureHygiene, AKilledScreenSessionTestTakesItsRelayAndHostWithIt) {
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "DISPLAY is not set: run the tests through scripts/test-env.sh";
  SuiteRun run("ScreenSession.AFrozenPictureIsBroughtBackByTheWatchdog", true, tmp.path);
  // The relay and the headless host run as the suite's children.
  bool started = false;
  for (auto end = std::chrono::steady_clock::now() + 15s; !started && std::chrono::steady_clock::now() < end;) {
    started = children_of(run.pid).size() >= 2;
    if (!started) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(started) << "the suite did not start its relay and host";
  kill(run.pid, SIGKILL);
  ASSERT_EQ(waitpid(run.pid, nullptr, 0), run.pid);
  run.pid = -1;
  EXPECT_TRUE(run.drain(5s)) << "the output stayed open after the kill";
  EXPECT_TRUE(none_left(5s)) << "left running: " << children_of(getpid()).size();
}

}  // namespace
