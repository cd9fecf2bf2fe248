/*
 * Checks where the machine identity comes from: a valid identity.txt first, then the copy in the
 * registry, and a new random value when neither exists. Each test sets up its own folders, plants
 * file and registry values, calls machine_identity and then looks at what was stored in both
 * places.
 */
#include "security/identity.hpp"

#include <gtest/gtest.h>

#include "platform/registry.hpp"
#include "tests/security/test_env.hpp"

namespace {

using platform::registry::Hive;
namespace reg = platform::registry;

// Both hold the same digits and differ only in case, so a result tells which source it came from
// and that its case was kept.
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Reads the registry value directly, so the checks see the stored text without the validation in
// read_identity_mirror.
std::optional<std::string> mirror() { return reg::read_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"); }

TEST(MachineIdentity, ValidFileWinsIsNotRewrittenAndRefreshesTheMirror) {
  testenv::Folders env;
  env.write(env.config / "identity.txt", kUpper + "\r\n");
  ASSERT_TRUE(reg::write_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity", kLower));
  EXPECT_EQ(crypto::machine_identity(), kUpper);
  EXPECT_EQ(env.read(env.config / "identity.txt"), kUpper + "\r\n");
  EXPECT_EQ(mirror(), kUpper);
}

TEST(MachineIdentity, InvalidFileIsRestoredFromTheMirror) {
  // In order: 63 digits, 65 digits, 64 characters ending in a non-hex one, and a valid identity
  // behind a byte order mark.
  for (std::string bad : {kLower.substr(1), kLower + "0", kLower.substr(1) + "g", "\xEF\xBB\xBF" + kLower}) {
    testenv::Folders env;
    env.write(env.config / "identity.txt", bad);
    // The surrounding blank and newline must be trimmed before the length is judged.
    ASSERT_TRUE(reg::write_string(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity", " " + kUpper + "\n"));
    EXPECT_EQ(crypto::machine_identity(), kUpper) << bad;
    EXPECT_EQ(env.read(env.config / "identity.txt"), kUpper);
    EXPECT_EQ(env.read(env.config / "identity.txt.damaged"), bad);
  }
}

TEST(MachineIdentity, NewIdentityIsRandomPrivateAndStable) {
  testenv::Folders env;
  // A readable machine GUID no longer decides the identity.
  ASSERT_TRUE(reg::write_string(Hive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", "guid-1"));
  std::string id = crypto::machine_identity();
  EXPECT_TRUE(crypto::is_identity_text(id));
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(env.read(env.config / "identity.txt"), id);
  EXPECT_EQ(testenv::mode_of(env.config / "identity.txt"), testenv::kOwnerRw);
  EXPECT_EQ(mirror(), id);
  EXPECT_EQ(crypto::machine_identity(), id);

  // Both copies have to go, because either one left behind would bring the old identity back.
  std::filesystem::remove(env.config / "identity.txt");
  ASSERT_TRUE(reg::delete_value(Hive::LocalMachine, "SOFTWARE\\Ondara", "identity"));
  std::string second = crypto::machine_identity();
  EXPECT_NE(second, id);
}

TEST(MachineIdentity, StaysTheSameWithinAProcessWhenNothingCanBeStored) {
  testenv::Folders env;
  // A file where the folders should be: neither the config folder nor the registry can be made.
  env.write(env.root / "blocked", "x");
  ::setenv("VN_CONFIG", (env.root / "blocked" / "cfg").c_str(), 1);
  ::setenv("VN_REGISTRY_ROOT", (env.root / "blocked" / "reg").c_str(), 1);
  std::string id = crypto::machine_identity();
  EXPECT_TRUE(crypto::is_identity_text(id));
  // With nothing stored, a repeated call can only match if the process remembers the first value.
  EXPECT_EQ(crypto::machine_identity(), id);
}

TEST(MachineIdentity, MirrorMustHold64HexDigits) {
  testenv::Folders env;
  // Has 62 digits. The check covers writing and reading together and does not show which of them
  // refuses.
  crypto::write_identity_mirror(kLower.substr(2));
  EXPECT_FALSE(crypto::read_identity_mirror());
  crypto::write_identity_mirror(kLower);
  EXPECT_EQ(crypto::read_identity_mirror(), kLower);
}

}  // namespace
