#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include "tests/security/test_env.hpp"

namespace {

using platform::registry::Hive;
namespace reg = platform::registry;

TEST(Registry, ValuesRoundTripPerHiveWithCaseInsensitiveNames) {
  testenv::Folders env;
  EXPECT_FALSE(reg::read_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));
  ASSERT_TRUE(reg::write_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity", "abc"));
  // Key and name differ from the first write only in case, so this replaces "abc" instead of
  // adding a second value.
  ASSERT_TRUE(reg::write_string(Hive::LocalMachine, "software\\ONDARA", "Identity", "def"));
  EXPECT_EQ(reg::read_string(Hive::LocalMachine, "Software\\Ondara", "IDENTITY"), "def");
  EXPECT_FALSE(reg::read_string(Hive::CurrentUser, "SOFTWARE\\Ondara", "identity"));
  EXPECT_EQ(reg::hive_file(Hive::LocalMachine), env.registry / "HKLM.json");
  EXPECT_EQ(testenv::mode_of(env.registry / "HKLM.json"), testenv::kOwnerRw);
  EXPECT_EQ(testenv::mode_of(env.registry), std::filesystem::perms::owner_all);

  ASSERT_TRUE(reg::delete_value(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));
  EXPECT_FALSE(reg::read_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));
  // Deleting what was never there counts as success.
  EXPECT_TRUE(reg::delete_value(Hive::LocalMachine, "SOFTWARE\\Missing", "x"));
}

TEST(Registry, NonStringValuesAndDamagedHivesReadAsMissingAndAreNotOverwritten) {
  testenv::Folders env;
  // The raw string keeps both backslashes, which JSON reads as one. The number 42 must read as
  // missing, not as "42".
  env.write(env.registry / "HKLM.json",
            R"({"SOFTWARE\\Microsoft\\Cryptography":{"MachineGuid":"6b3f-11"},"SOFTWARE\\Ondara":{"identity":42}})");
  EXPECT_EQ(reg::machine_guid(), "6b3f-11");
  EXPECT_FALSE(reg::read_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));

  // Both closing braces are missing, so parsing fails.
  const std::string damaged = R"({"SOFTWARE\\Ondara": {"identity": "x")";
  env.write(env.registry / "HKLM.json", damaged);
  EXPECT_FALSE(reg::machine_guid());
  EXPECT_FALSE(reg::write_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity", "y"));
  EXPECT_EQ(env.read(env.registry / "HKLM.json"), damaged);
}

TEST(Registry, RootFollowsTheSetter) {
  testenv::Folders env;
  reg::set_root(env.root / "other");
  ASSERT_TRUE(reg::write_string(Hive::CurrentUser, "K", "v", "1"));
  EXPECT_TRUE(std::filesystem::exists(env.root / "other" / "HKCU.json"));
  // Dropping the override leaves "other", so the value written there is no longer found.
  reg::set_root(std::nullopt);
  EXPECT_FALSE(reg::read_string(Hive::CurrentUser, "K", "v"));
}

}  // namespace
