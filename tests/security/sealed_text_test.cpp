/*
 * Checks how host passwords and tokens are sealed as text and how the device password file is
 * read, written and replaced. seal_host_password uses the machine-scope form vndp1 while the
 * machine folder can hold its key and falls back to vnk1 with the machine key otherwise; tests
 * select the fallback with break_machine_folder. Each test creates its Folders before the first
 * crypto call, because that redirects the environment the paths come from. The random source
 * belongs to the whole process, so a test that replaces it has to restore it.
 */
#include "security/sealed_text.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "security/device_password.hpp"
#include "security/random.hpp"
#include "security/secret_file.hpp"
#include "tests/security/test_env.hpp"

namespace {

namespace fs = std::filesystem;
const std::string kIdentity = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The machine key depends on this identity, so the fixed vectors hold only after this call.
void use_fixed_identity(const testenv::Folders& env) { env.write(env.config / "identity.txt", kIdentity); }

void fixed_random(uint8_t byte) {
  crypto::set_random_source_for_tests([byte](std::span<uint8_t> out) { std::memset(out.data(), byte, out.size()); });
}

// Restores the default source on scope exit, which also covers a test that leaves early through a
// failed ASSERT.
struct RandomReset {
  ~RandomReset() { crypto::set_random_source_for_tests({}); }
};

TEST(SealedText, MachineKeyAndVnk1MatchTheirVectors) {
  testenv::Folders env;
  use_fixed_identity(env);
  env.break_machine_folder();  // no machine scope: sealing falls back to the machine key
  EXPECT_EQ(base::hex_encode(crypto::machine_key()), "c9676a533df52d4130034cdb6ec6b4b305ef73251f1334b83ea848bf513e5a93");
  RandomReset reset;
  fixed_random(0x11);
  std::string sealed = crypto::seal_host_password("geheim12");
  // After the prefix come 12 nonce bytes, all 0x11 from the fixed source, then 24 bytes: 8 for the
  // password's length and 16 more for authentication.
  EXPECT_EQ(sealed, "vnk1:11111111111111111111111129a2609f7bb685ce86aafd69145696019ef94ded3ab6346c");
  EXPECT_EQ(crypto::open_host_password(sealed), "geheim12");
  std::string upper = sealed;
  for (char& c : upper) c = char(std::toupper(c));
  // Only the hex digits are meant to be upper case here, so the prefix is put back in lower case.
  upper.replace(0, 5, "vnk1:");
  EXPECT_EQ(crypto::open_host_password(upper), "geheim12");
}

TEST(SealedText, Vndp1UsesMachineScopeDataProtection) {
  testenv::Folders env;
  use_fixed_identity(env);
  std::string sealed = crypto::seal_host_password("pässwort");
  ASSERT_TRUE(sealed.starts_with("vndp1:")) << sealed;
  EXPECT_EQ(crypto::open_host_password(sealed), "pässwort");
  // Texts of this form depend on the key file: once it is gone, opening gives no value.
  fs::remove(env.machine / "protect-machine.key");
  EXPECT_FALSE(crypto::open_host_password(sealed));
}

TEST(SealedText, OpeningTable) {
  testenv::Folders env;
  use_fixed_identity(env);
  env.break_machine_folder();
  std::string good = crypto::seal_host_password("x");
  std::string tampered = good;
  // Picks a digit that is sure to differ: 0 becomes 1 and any other digit becomes 0.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  // No value in want means refused. Text without a known host-password prefix counts as an old
  // plain password and comes back unchanged, while a known prefix with a bad body never falls back
  // to plain text.
  struct Case {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::string()},
      {"plain", std::string("plain")},
      {"vndpa1:00", std::string("vndpa1:00")},  // not a host-password form
      {"vnmk1:abcd", std::nullopt},
      {"vnk1:" + std::string(24, 'a'), std::nullopt},  // 12 bytes: no ciphertext
      {"vnk1:abc", std::nullopt},                       // odd digits
      {"vnk1:zz", std::nullopt},
      {"vndp1:zz", std::nullopt},
      {"vndp1:00112233", std::nullopt},
      {tampered, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::open_host_password(c.text), c.want) << c.text;
}

TEST(SealedText, SealedAndEmptyTextsAreNotSealedAgain) {
  testenv::Folders env;
  // The prefix alone decides. Even vndp1:zz, which cannot be opened, is returned as it is, so
  // sealing twice does no harm.
  for (std::string t : {"", "vnk1:00", "vndp1:zz", "vnmk1:"}) EXPECT_EQ(crypto::seal_host_password(t), t);
}

TEST(SealedText, UserScopeTextsBindTheirEntropy) {
  testenv::Folders env;
  auto sealed = crypto::seal_dpapi_text(base::as_bytes("token"), base::as_bytes("e1"));
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("vndpa1:"));
  EXPECT_EQ(crypto::open_dpapi_text(*sealed, base::as_bytes("e1")), "token");
  EXPECT_FALSE(crypto::open_dpapi_text(*sealed, base::as_bytes("e2")));
  // Without its first letter the prefix is unknown. Unlike host passwords, such text is refused
  // and not passed through as plain.
  EXPECT_FALSE(crypto::open_dpapi_text(sealed->substr(1), base::as_bytes("e1")));
  EXPECT_FALSE(crypto::open_dpapi_text("vndpa1:0", base::as_bytes("e1")));
  // Sealing takes any bytes, but opening hands back text, so content that is not UTF-8 is refused
  // at that point.
  auto not_utf8 = crypto::seal_dpapi_text(base::as_bytes("\xff\xfe"), {});
  ASSERT_TRUE(not_utf8);
  EXPECT_FALSE(crypto::open_dpapi_text(*not_utf8, {}));
}

TEST(DevicePassword, LegacyPlainFileIsLoadedAndRewrittenSealedPrivately) {
  testenv::Folders env;
  use_fixed_identity(env);
  env.write(crypto::password_file_path(), "\xEF\xBB\xBFgeheim12\r\n");
  // White space is trimmed first, then the leading mark goes.
  EXPECT_EQ(crypto::load_device_password(), "geheim12");
  std::string stored = env.read(crypto::password_file_path());
  EXPECT_TRUE(stored.starts_with("vndp1:")) << stored;
  EXPECT_EQ(testenv::mode_of(crypto::password_file_path()), testenv::kOwnerRw);
  EXPECT_EQ(crypto::load_device_password(), "geheim12");
}

TEST(DevicePassword, BlankOrForeignFileCountsAsNoneAndEnsureReplacesIt) {
  // Blank, a foreign prefix, and a well-formed vnk1 text: 60 digits are 30 bytes, enough to pass
  // the length check, so that one fails only when it is decrypted.
  for (std::string content : {std::string(" \n\t"), std::string("vnmk1:00"), std::string("vnk1:") + std::string(60, 'a')}) {
    // New folders for each content, so a password made in one round cannot be found in the next.
    testenv::Folders env;
    use_fixed_identity(env);
    env.write(crypto::password_file_path(), content);
    EXPECT_FALSE(crypto::load_device_password());
    auto pw = crypto::ensure_device_password();
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), 8u);
    EXPECT_EQ(crypto::load_device_password(), pw);
  }
}

TEST(DevicePassword, StoringBlankDeletesTheFile) {
  testenv::Folders env;
  use_fixed_identity(env);
  ASSERT_TRUE(crypto::store_device_password("  neu  "));
  EXPECT_EQ(crypto::load_device_password(), "neu");
  // White space is trimmed first and nothing is left, which means delete. Deleting again with the
  // file already gone also succeeds.
  ASSERT_TRUE(crypto::store_device_password("   "));
  EXPECT_FALSE(fs::exists(crypto::password_file_path()));
  EXPECT_TRUE(crypto::store_device_password(""));
}

// The machine folder is 0755 for the users' programs to find identity.txt; a secret written
// there is private, and the folder keeps its mode.
TEST(DevicePassword, ASecretWriteNeverChangesTheMachineFoldersMode) {
  testenv::Folders env;
  fs::create_directories(env.machine);
  const auto folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
  fs::permissions(env.machine, folder);
  ASSERT_TRUE(crypto::write_password_file(env.machine / "password.txt", "x"));
  EXPECT_EQ(testenv::mode_of(env.machine), folder);
  EXPECT_EQ(testenv::mode_of(env.machine / "password.txt"), testenv::kOwnerRw);
  ASSERT_TRUE(crypto::write_secret_file(env.machine / "passwords.json", "[]"));
  EXPECT_EQ(testenv::mode_of(env.machine / "passwords.json"), testenv::kOwnerRw);
  EXPECT_EQ(testenv::mode_of(env.machine), folder);
  // A machine folder made by the write is made 0755.
  fs::remove_all(env.machine);
  ASSERT_TRUE(crypto::write_password_file(env.machine / "password.txt", "y"));
  EXPECT_EQ(testenv::mode_of(env.machine), folder);
}

TEST(DevicePassword, RandomPasswordsUseTheAlphabetEvenly) {
  RandomReset reset;
  uint8_t next = 0;
  crypto::set_random_source_for_tests([&](std::span<uint8_t> out) {
    for (auto& b : out) b = next++;
  });
  // Bytes 0..255 in turn: every character once per 32 bytes, only the low 5 bits count.
  std::string all;
  // 32 passwords of 8 characters use 256 bytes, so each of the 32 low-bit values turns up 256 / 32
  // = 8 times.
  for (int i = 0; i < 32; ++i) all += app_account::random_password();
  for (char c : app_account::kPasswordAlphabet) EXPECT_EQ(std::count(all.begin(), all.end(), c), 8) << c;
  // The replaced source refers to the local counter and is predictable; the loop below is meant to
  // run on the default one.
  crypto::set_random_source_for_tests({});
  for (int i = 0; i < 50; ++i) {
    auto pw = app_account::random_password();
    ASSERT_EQ(pw.size(), 8u);
    EXPECT_EQ(pw.find_first_of("lo01"), std::string::npos);
  }
}

}  // namespace
