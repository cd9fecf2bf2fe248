/*
 * Checks that protected data opens again only with the same entropy, the same scope and an intact
 * key file. protect() makes the scope's key file when there is none, and unprotect() depends on
 * that file later. The tests run in folders supplied by testenv::Folders and look at where the key
 * lies, which modes the file and folder get, and what happens when the blob, the key or the folder
 * is damaged.
 */
#include "platform/data_protection.hpp"

#include <gtest/gtest.h>

#include "tests/security/test_env.hpp"

namespace {

namespace dp = platform::data_protection;
using base::as_bytes;

TEST(DataProtection, RoundTripsInBothScopesWithPrivateKeyFiles) {
  testenv::Folders env;
  for (auto scope : {dp::Scope::User, dp::Scope::Machine}) {
    auto blob = dp::protect(as_bytes("geheim"), as_bytes("entropy"), scope);
    ASSERT_TRUE(blob);
    auto plain = dp::unprotect(*blob, as_bytes("entropy"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(base::as_text(*plain), "geheim");
    auto file = dp::key_file(scope);
    ASSERT_TRUE(file);
    EXPECT_EQ(testenv::mode_of(*file), testenv::kOwnerRw);
  }
  EXPECT_EQ(*dp::key_file(dp::Scope::User), env.home / ".config" / "vantora" / "protect-user.key");
  EXPECT_EQ(*dp::key_file(dp::Scope::Machine), env.machine / "protect-machine.key");
  // The machine folder made for the key is the machine folder's own kind: 0755.
  namespace fs = std::filesystem;
  EXPECT_EQ(testenv::mode_of(env.machine), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
}

// A key made in an existing machine folder leaves the folder's mode as it was.
TEST(DataProtection, AKeyNeverChangesTheFoldersMode) {
  testenv::Folders env;
  namespace fs = std::filesystem;
  fs::create_directories(env.machine);
  // 0750 differs from the 0755 given to a newly made folder, so a reset of the mode would show.
  const auto mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  fs::permissions(env.machine, mode);
  ASSERT_TRUE(dp::protect(as_bytes("x"), {}, dp::Scope::Machine));
  EXPECT_EQ(testenv::mode_of(env.machine), mode);
}

TEST(DataProtection, FailsClosed) {
  testenv::Folders env;
  auto blob = dp::protect(as_bytes("geheim"), as_bytes("entropy"), dp::Scope::User);
  ASSERT_TRUE(blob);
  EXPECT_FALSE(dp::unprotect(*blob, as_bytes("other entropy")));
  EXPECT_FALSE(dp::unprotect(*blob, {}));
  // Flips one bit in each byte in turn, so no part of the blob, header included, may change
  // unnoticed.
  for (size_t i = 0; i < blob->size(); ++i) {
    auto changed = *blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(dp::unprotect(changed, as_bytes("entropy"))) << "byte " << i;
  }
  // The scope byte names another key: nothing opens under it.
  auto other_scope = *blob;
  // Byte 4 of the blob holds the scope.
  other_scope[4] = uint8_t(dp::Scope::Machine);
  // Makes the machine key first, so the failure below cannot come from that key merely being
  // absent.
  ASSERT_TRUE(dp::protect(as_bytes("x"), {}, dp::Scope::Machine));
  EXPECT_FALSE(dp::unprotect(other_scope, as_bytes("entropy")));
  EXPECT_FALSE(dp::unprotect(base::ByteView(blob->data(), 20), as_bytes("entropy")));

  // The blob is intact and the entropy right, but without its key file it must stay closed.
  std::filesystem::remove(*dp::key_file(dp::Scope::User));
  EXPECT_FALSE(dp::unprotect(*blob, as_bytes("entropy")));
}

TEST(DataProtection, KeyIsMadeOnceAndADamagedKeyIsNeverReplaced) {
  testenv::Folders env;
  auto a = dp::protect(as_bytes("a"), {}, dp::Scope::User);
  auto b = dp::protect(as_bytes("b"), {}, dp::Scope::User);
  ASSERT_TRUE(a && b);
  // The first blob still opens after the second protect(), so that call did not make a new key.
  EXPECT_TRUE(dp::unprotect(*a, {}));
  auto file = *dp::key_file(dp::Scope::User);
  env.write(file, "short");
  // Replacing the damaged file would make blobs sealed under the old key unreadable for good, so
  // protect() fails and leaves the content as it is.
  EXPECT_FALSE(dp::protect(as_bytes("c"), {}, dp::Scope::User));
  EXPECT_EQ(env.read(file), "short");
}

TEST(DataProtection, MachineScopeNeedsAUsableMachineFolder) {
  testenv::Folders env;
  env.break_machine_folder();
  EXPECT_FALSE(dp::protect(as_bytes("a"), {}, dp::Scope::Machine));
}

TEST(DataProtection, WithoutProgramDataTheMachineKeyLivesUnderVarLib) {
  testenv::Folders env;
  ::unsetenv("ProgramData");
  EXPECT_EQ(dp::key_file(dp::Scope::Machine), std::filesystem::path("/var/lib/Ondara/protect-machine.key"));
}

}  // namespace
