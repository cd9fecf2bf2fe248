#include "app/config_dir.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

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
  std::ofstream(d.path / "Ondara" / "identity.txt") << "x";
  EXPECT_EQ(app_settings::config_dir(), d.path / "Ondara");

  setenv("VN_CONFIG", "   ", 1);
  EXPECT_EQ(app_settings::config_dir(), d.path / "Ondara");
  setenv("VN_CONFIG", " /x y ", 1);
  EXPECT_EQ(app_settings::config_dir(), fs::path(" /x y "));
}

TEST(ConfigDir, NonUnicodeValuesCountAsUnset) {
  EnvGuard env;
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

}  // namespace
