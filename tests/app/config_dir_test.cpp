/*
 * Pins down which folder holds the settings and how lines reach the logs inside it. The first test
 * sets the variables from the weakest to the strongest, so later expectations also show what
 * overrides what. The log tests point VN_CONFIG at a temporary folder and read the files back. The
 * environment belongs to the whole process, so every test holds an EnvGuard.
 */
#include "app/config_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "tests/support/env.hpp"

namespace {

namespace fs = std::filesystem;

// Saves and restores the variables the folder rules read.
struct EnvGuard : testsupport::EnvGuard {
  EnvGuard() : testsupport::EnvGuard({"VN_CONFIG", "ProgramData", "APPDATA", "HOME"}) {}
};
using testsupport::TempDir;

TEST(ConfigDir, ResolutionOrder) {
  EnvGuard env;
  TempDir d;
  // With neither APPDATA nor HOME to build on, the folder is relative to the working directory.
  EXPECT_EQ(app_settings::user_config_dir(), fs::path(".vantora"));
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(app_settings::config_dir(), fs::path("/home/u/.config/vantora"));
  setenv("APPDATA", "/roaming", 1);
  EXPECT_EQ(app_settings::config_dir(), fs::path("/roaming/Ondara"));

  EXPECT_EQ(app_settings::machine_config_dir(), fs::path("/var/lib/Ondara")) << "without ProgramData";
  EXPECT_EQ(app_settings::machine_or_config_dir(), fs::path("/var/lib/Ondara"));
  setenv("ProgramData", d.path.c_str(), 1);
  fs::create_directories(d.path / "Ondara");
  EXPECT_EQ(app_settings::config_dir(), fs::path("/roaming/Ondara")) << "machine folder without identity.txt";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // next check. Its presence alone lets the machine folder win over APPDATA.
  std::ofstream(d.path / "Ondara" / "identity.txt") << "x";
  EXPECT_EQ(app_settings::config_dir(), d.path / "Ondara");

  // A value of blanks counts as unset, but one with other characters is used untrimmed, as the
  // next case shows.
  setenv("VN_CONFIG", "   ", 1);
  EXPECT_EQ(app_settings::config_dir(), d.path / "Ondara");
  setenv("VN_CONFIG", " /x y ", 1);
  EXPECT_EQ(app_settings::config_dir(), fs::path(" /x y "));
}

TEST(ConfigDir, NonUnicodeValuesCountAsUnset) {
  EnvGuard env;
  // The byte ff never occurs in UTF-8, and c0 af is an overlong form that UTF-8 forbids, so both
  // variables are passed over and HOME decides.
  setenv("VN_CONFIG", "/bad\xff", 1);
  setenv("APPDATA", "/also\xc0\xaf", 1);
  setenv("HOME", "/home/v", 1);
  EXPECT_EQ(app_settings::config_dir(), fs::path("/home/v/.config/vantora"));
}

TEST(Logs, AppendWithoutCreatingTheFolder) {
  EnvGuard env;
  TempDir d;
  setenv("VN_CONFIG", (d.path / "cfg").c_str(), 1);
  main::capture_log("lost");
  EXPECT_FALSE(fs::exists(d.path / "cfg"));
  fs::create_directories(d.path / "cfg");
  main::capture_log("one");
  main::capture_log("");
  main::capture_log("two\nthree");
  main::debug_log("dbg");
  EXPECT_EQ(base::read_file(d.path / "cfg" / "capture.log").value(), "one\n\ntwo\nthree\n");
  EXPECT_EQ(base::read_file(d.path / "cfg" / "debug.log").value(), "dbg\n");
}

// Threads of one program log at once (the host bar, the pointer, the capture): every
// line must land whole, never two run into one.
TEST(Logs, LinesFromManyThreadsStayWhole) {
  EnvGuard env;
  TempDir d;
  setenv("VN_CONFIG", d.path.c_str(), 1);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) main::capture_log("thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& t : ts) t.join();
  std::istringstream in(base::read_file(d.path / "capture.log").value());
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(seen.insert(line).second) << line;
  ASSERT_EQ(seen.size(), size_t(kThreads * kLines));
  // The count alone is not enough: two lines run together would leave one joined and one empty
  // line, which still makes 2400 entries. Looking up each expected line catches that.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i))) << t << " " << i;
}

// The log stays open between lines, yet a line never goes to a file nobody can read: not
// to one deleted meanwhile (uninstall, a user clearing it), nor to the folder before a move.
TEST(Logs, LinesFollowADeletedFileAndAMovedFolder) {
  EnvGuard env;
  TempDir d;
  fs::create_directories(d.path / "a");
  fs::create_directories(d.path / "b");
  setenv("VN_CONFIG", (d.path / "a").c_str(), 1);
  main::capture_log("first");
  // On POSIX an open descriptor keeps writing to a removed file, so the next line is only readable
  // if the logger notices and opens the path anew.
  fs::remove(d.path / "a" / "capture.log");
  main::capture_log("after delete");
  EXPECT_EQ(base::read_file(d.path / "a" / "capture.log").value(), "after delete\n");
  setenv("VN_CONFIG", (d.path / "b").c_str(), 1);
  main::capture_log("moved");
  // Truncating keeps the same file, so the next write must go to its new end; a remembered offset
  // would leave a gap of zero bytes in front of the line.
  std::ofstream(d.path / "b" / "capture.log", std::ios::trunc).close();  // emptied in place
  main::capture_log("after truncate");
  EXPECT_EQ(base::read_file(d.path / "a" / "capture.log").value(), "after delete\n");
  EXPECT_EQ(base::read_file(d.path / "b" / "capture.log").value(), "after truncate\n");
}

}  // namespace
