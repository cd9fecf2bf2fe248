#include "platform/browser_launch.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("od-browser") {}
};

// A stand-in browser that writes its arguments, one per line, to `out`.
fs::path recorder(const fs::path& dir, const std::string& name, const fs::path& out) {
  fs::path p = dir / name;
  // The script writes to a .part file and renames it when done, because wait_for reads as soon as
  // the final name exists and could otherwise see half the arguments.
  std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".part'\nmv '" << out.string()
                   << ".part' '" << out.string() << "'\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

std::string wait_for(const fs::path& p) {
  // Polls for up to 1000 x 10 ms, about 10 seconds; if the file never appears, the result is an
  // empty string.
  for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// True once this process has no child left, ended or not (without reaping one).
bool no_children_left() {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child in place, so this polling cannot do the reaping it is meant to
    // check. ECHILD comes only when no child remains at all.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(BrowserLaunch, FirstPresentCandidateGetsExactlyTheAppArguments) {
  TempDir dir;
  const fs::path out = dir.path / "args";
  platform::BrowserLauncher l;
  // The first path does not exist and must be skipped, the second must start, and the third would
  // create "never" if the search went on after a success.
  l.candidates = {(dir.path / "missing-edge").string(), recorder(dir.path, "chrome", out).string(),
                  recorder(dir.path, "chromium", dir.path / "never").string()};
  l.fallback = "/nonexistent/xdg-open";
  // Passed through a shell, this URL would be split at & and ; and would run touch, creating the
  // marker file. Its absence below shows the URL arrived as plain text.
  const std::string url = "https://m.test/?room=1&pass=a b;c|d$(touch " + (dir.path / "marker").string() + ")`x`&app=1";
  EXPECT_EQ(platform::open_app_window(url, l), platform::BrowserStart::Browser);
  EXPECT_EQ(wait_for(out), "--app=" + url + "\n--window-size=1280,800\n");
  EXPECT_TRUE(no_children_left()) << "the started browser was not reaped";
  // Checked only after all children are gone, so a wrongly started one would have had time to
  // write its file.
  EXPECT_FALSE(fs::exists(dir.path / "never"));
  EXPECT_FALSE(fs::exists(dir.path / "marker"));
}

TEST(BrowserLaunch, FallbackGetsTheUrlAsItsOneArgumentElseNone) {
  TempDir dir;
  const fs::path out = dir.path / "args";
  platform::BrowserLauncher l;
  l.candidates = {(dir.path / "a").string(), (dir.path / "b").string()};
  l.fallback = recorder(dir.path, "opener", out).string();
  const std::string url = "https://m.test/?x=\"1\" && touch " + (dir.path / "marker").string();
  EXPECT_EQ(platform::open_app_window(url, l), platform::BrowserStart::Fallback);
  EXPECT_EQ(wait_for(out), url + "\n");
  EXPECT_TRUE(no_children_left());
  EXPECT_FALSE(fs::exists(dir.path / "marker"));

  l.fallback = (dir.path / "no-opener").string();
  EXPECT_EQ(platform::open_app_window(url, l), platform::BrowserStart::None);
  // A bare name instead of a path; a fallback that cannot be found gives None in both forms.
  l.fallback = "od-no-such-opener-in-path";
  EXPECT_EQ(platform::open_app_window(url, l), platform::BrowserStart::None);
}

TEST(BrowserLaunch, DefaultCandidatesAreEdgeChromeThenChromium) {
  auto c = platform::default_browser_candidates();
  ASSERT_EQ(c.size(), 5u);
  EXPECT_NE(c[0].find("msedge"), std::string::npos);
  EXPECT_NE(c[2].find("chrome"), std::string::npos);
  EXPECT_EQ(c.back(), "/usr/bin/chromium");
}

}  // namespace
