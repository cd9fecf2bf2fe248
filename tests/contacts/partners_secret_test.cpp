// Sealed partner passwords: the key belongs to this PC and this user.
// Records are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "contacts/partners/partners.hpp"
#include "contacts/partners/sealed_secret.hpp"
#include "platform/data_protection.hpp"
#include "security/aes_gcm.hpp"
#include "security/random.hpp"
#include "tests/contacts/partners_env.hpp"

namespace {

// Checks sealed passwords by varying what the key depends on: the identity text in the
// configuration folder and the files under the user's APPDATA folder. One test seals a password,
// swaps each input and puts it back, expecting the same text to open only when all of them match.
// The other starts from a text sealed with the legacy key and follows it through save and load,
// where it comes back in the newer form.
const std::string kOtherIdentity(64, 'b');

// Takes effect at the next seal or open, so a test can swap identities midway. The assertion
// leaves only this helper, not the calling test.
void use_identity(const testsupport::PartnersEnv& env, const std::string& id) {
  ASSERT_TRUE(base::write_file_atomic(env.config / "identity.txt", id));
}

// Builds a text in the older form: hex of a 12-byte nonce followed by the ciphertext and its tag.
std::string legacy_seal(std::string_view password) {
  auto key = partners::legacy_secret_key();
  base::Bytes out = crypto::random_bytes(12);
  // Copied first, because out holds the nonce and then also receives the sealed bytes.
  base::Bytes nonce = out;
  crypto::aes256gcm_seal(key, nonce, {}, base::as_bytes(password), out);
  return base::hex_encode(out);
}

TEST(PartnerSecret, SealsAndOpensOnlyForThisPcAndUser) {
  testsupport::PartnersEnv env;
  use_identity(env, std::string(64, 'a'));
  auto a = partners::seal_secret("Pässwort");
  auto b = partners::seal_secret("Pässwort");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "fresh nonce";
  // The extra 28 bytes are a 12-byte nonce and a 16-byte tag. The password is 9 bytes in UTF-8, so
  // the text has 2 * (9 + 28) = 74 digits.
  EXPECT_EQ(a->size(), 2 * (std::string("Pässwort").size() + 28));
  EXPECT_EQ(partners::open_secret(*a), "Pässwort");
  EXPECT_EQ(partners::open_secret(*b), "Pässwort");
  auto empty = partners::seal_secret("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 56u);
  // An empty password opens as an empty string, which is different from the missing value of a
  // refusal.
  EXPECT_EQ(partners::open_secret(*empty), "");

  std::string changed = *a;
  // Digit 30 belongs to byte 15, behind the nonce, so this alters the ciphertext and the tag no
  // longer matches.
  changed[30] = changed[30] == '0' ? '1' : '0';
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"12 bytes", std::string(24, '0')},   {"13 bytes", std::string(26, '0')}, {"odd digits", a->substr(1)},
      {"not hex", "zz" + a->substr(2)}, {"a changed digit", changed},           {"empty", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(partners::open_secret(c.text)) << c.what;

  // Another identity opens nothing, and neither does another user of the same PC.
  use_identity(env, kOtherIdentity);
  EXPECT_FALSE(partners::open_secret(*a));
  use_identity(env, std::string(64, 'a'));
  // Opening again under the first identity shows that the refusal came from the key and not from a
  // damaged text.
  EXPECT_EQ(partners::open_secret(*a), "Pässwort");
  // The path follows APPDATA, so it has to be taken before the variable changes.
  auto own_key = platform::data_protection::key_file(platform::data_protection::Scope::User);
  ASSERT_TRUE(own_key && std::filesystem::exists(*own_key));
  testsupport::TempDir other_user{"od-puser"};
  setenv("APPDATA", other_user.path.c_str(), 1);
  EXPECT_FALSE(partners::open_secret(*a));
  // Even with this user's data-protection key the other user's secret file is needed.
  auto other_key = platform::data_protection::key_file(platform::data_protection::Scope::User);
  ASSERT_TRUE(other_key);
  std::filesystem::create_directories(other_key->parent_path());
  // This form of copy_file fails on an existing target, so it relies on the refused open above not
  // having created a key for the other user.
  std::filesystem::copy_file(*own_key, *other_key);
  EXPECT_FALSE(partners::open_secret(*a));
  setenv("APPDATA", env.user.c_str(), 1);
  EXPECT_EQ(partners::open_secret(*a), "Pässwort");
}

TEST(PartnerSecret, IdentityOnlyTextsStillOpenAndAreSealedAnewOnSave) {
  testsupport::PartnersEnv env;
  use_identity(env, std::string(64, 'c'));
  std::string old = legacy_seal("alt");
  auto opened = partners::open_secret_any(old);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->password, "alt");
  EXPECT_TRUE(opened->legacy);

  partners::Book b;
  b.entries = {{.id = "1", .secret = old}};
  // Saving is what converts: the legacy text is opened and the password sealed anew before it
  // reaches the file.
  partners::save(b);
  auto back = partners::load();
  ASSERT_EQ(back.entries.size(), 1u);
  ASSERT_TRUE(back.entries[0].secret);
  EXPECT_NE(*back.entries[0].secret, old);
  auto fresh = partners::open_secret_any(*back.entries[0].secret);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->password, "alt");
  EXPECT_FALSE(fresh->legacy);
  // A new text cannot be opened with the identity alone.
  auto raw = base::hex_decode(*back.entries[0].secret);
  ASSERT_TRUE(raw);
  auto key = partners::legacy_secret_key();
  // Splits the bytes just as legacy_seal lays them out.
  EXPECT_FALSE(crypto::aes256gcm_open(key, base::ByteView(raw->data(), 12), {}, base::ByteView(*raw).subspan(12)));
}

}  // namespace
