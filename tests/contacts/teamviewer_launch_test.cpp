// Finding TeamViewer through the registry stand-in and starting a recording stand-in program.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "contacts/partners/teamviewer_launch.hpp"
#include "platform/registry.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

constexpr const char* kWow = "SOFTWARE\\WOW6432Node\\TeamViewer";
constexpr const char* kNative = "SOFTWARE\\TeamViewer";

using testsupport::stand_in;
using testsupport::wait_for;

TEST(TeamViewerLaunch, FindsTheProgramInKeyOrderThenTheDefaultPlaces) {
  testsupport::PartnersEnv env;
  fs::path wow = env.root.path / "wow", native = env.root.path / "native", empty = env.root.path / "empty";
  fs::path fallback = env.root.path / "opt" / "teamviewer";
  stand_in(wow, env.root.path / "r");
  stand_in(native, env.root.path / "r");
  fs::create_directories(empty);
  EXPECT_FALSE(teamviewer::find_exe({env.root.path / "none"}));
  stand_in(fallback.parent_path(), env.root.path / "r");
  EXPECT_EQ(teamviewer::find_exe({env.root.path / "none", fallback}), fallback);
  // The values are written from the lowest priority to the highest, so each write must change the
  // answer. In the opposite order the first key would hide the others.
  ASSERT_TRUE(reg::write_string(reg::Hive::LocalMachine, kNative, "InstallationDirectory", empty.string()));
  EXPECT_EQ(teamviewer::find_exe({fallback}), fallback) << "a folder without the program falls through";
  ASSERT_TRUE(reg::write_string(reg::Hive::LocalMachine, kNative, "InstallationDirectory", native.string()));
  EXPECT_EQ(teamviewer::find_exe({fallback}), native / "teamviewer");
  ASSERT_TRUE(reg::write_string(reg::Hive::LocalMachine, kWow, "InstallationDirectory", wow.string()));
  EXPECT_EQ(teamviewer::find_exe({fallback}), wow / "teamviewer");
}

TEST(TeamViewerLaunch, StartsWithTheDigitsAndTheFileTransferArguments) {
  testsupport::PartnersEnv env;
  fs::path dir = env.root.path / "tv", rec = env.root.path / "args";
  stand_in(dir, rec);
  ASSERT_TRUE(reg::write_string(reg::Hive::LocalMachine, kNative, "InstallationDirectory", dir.string()));
  ASSERT_TRUE(teamviewer::launch("r 123 456 789", false, {}));
  EXPECT_EQ(wait_for(rec), (dir / "teamviewer").string() + "\n-i\n123456789\n");
  // Without this the next wait could be satisfied by the record of the first start.
  fs::remove(rec);
  ASSERT_TRUE(teamviewer::launch("123-456", true, {}));
  EXPECT_EQ(wait_for(rec), (dir / "teamviewer").string() + "\n-i\n123456\n-m\nfileTransfer\n");

  auto bad = teamviewer::launch("12ab34", false, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Ungültige TeamViewer-ID");
  // With the value gone and no default paths given, nothing is left to find.
  ASSERT_TRUE(reg::delete_value(reg::Hive::LocalMachine, kNative, "InstallationDirectory"));
  auto missing = teamviewer::launch("123456", false, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "TeamViewer ist auf diesem Computer nicht installiert.");
  // The ID is checked before the installation is looked up.
  EXPECT_EQ(teamviewer::launch("x", false, {}).error().text(), "Ungültige TeamViewer-ID");

  fs::path broken = env.root.path / "broken";
  fs::create_directories(broken);
  // The file exists, so the lookup succeeds and the failure comes from starting it. That error
  // carries a prefix naming the program, unlike the "not installed" text.
  ASSERT_TRUE(base::write_file_atomic(broken / "teamviewer", "not a program"));
  ASSERT_TRUE(reg::write_string(reg::Hive::LocalMachine, kNative, "InstallationDirectory", broken.string()));
  auto unstartable = teamviewer::launch("123456", false, {});
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().text().starts_with("TeamViewer: ")) << unstartable.error().text();
}

}  // namespace
