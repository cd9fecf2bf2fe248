/*
 * Seals and opens saved passwords with AES-256-GCM under a key derived from the machine identity
 * and a per-user secret file. Sealing creates that file when it is missing; opening never does.
 * Opening tries the user key first and then the key made from the identity alone, and reports
 * which of the two worked. Both directions share one layout, so the nonce length and the labels
 * must stay as they are for stored texts to open again.
 */
#include "contacts/partners/sealed_secret.hpp"

#include "app/config_dir.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/data_protection.hpp"
#include "security/aes_gcm.hpp"
#include "security/digest.hpp"
#include "security/identity.hpp"
#include "security/random.hpp"

namespace partners {
namespace {

namespace dp = platform::data_protection;
// Passed to both protect and unprotect; a changed label would leave existing key files unreadable.
constexpr std::string_view kUserEntropy = "vantora-v1 partners user";
constexpr size_t kNonce = 12;

std::filesystem::path user_secret_file() { return app_settings::user_config_dir() / "partners-user.key"; }

// The per-user secret, kept sealed by the user-scope data protection in the
// user's own folder, so neither the relay nor another local user can derive the key.
std::optional<base::Bytes> user_secret(bool create) {
  auto file = user_secret_file();
  if (auto blob = base::read_file(file, 4096)) {
    auto plain = dp::unprotect(base::as_bytes(*blob), base::as_bytes(kUserEntropy));
    // A blob that unseals to another length counts as unusable, the same as one that does not
    // unseal.
    if (plain && plain->size() == 32) return plain;
    return std::nullopt;  // never overwrite a secret that may still open older texts
  }
  if (!create) return std::nullopt;
  base::Bytes secret = crypto::random_bytes(32);
  auto blob = dp::protect(secret, base::as_bytes(kUserEntropy), dp::Scope::User);
  if (!blob) return std::nullopt;
  base::WriteOptions opt;
  opt.mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  opt.create_parents = true;
  // The secret is handed out only once it is on disk; otherwise a text could be sealed under a key
  // that the next call cannot derive again.
  if (!base::write_file_atomic(file, base::as_text(*blob), opt)) return std::nullopt;
  return secret;
}

// Needs at least kNonce bytes in raw: the first 12 are the nonce, the rest is ciphertext and tag.
// A failed authentication and a plaintext that is not UTF-8 both give none.
std::optional<std::string> open_with(const std::array<uint8_t, 32>& key, const base::Bytes& raw) {
  auto plain = crypto::aes256gcm_open(key, base::ByteView(raw.data(), kNonce), {}, base::ByteView(raw).subspan(kNonce));
  if (!plain) return std::nullopt;
  std::string s(base::as_text(*plain));
  crypto::wipe(*plain);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<std::array<uint8_t, 32>> secret_key(bool create) {
  auto secret = user_secret(create);
  if (!secret) return std::nullopt;
  std::string id = crypto::machine_identity();
  // Identity first, then secret: the order is part of the derivation, and swapping it yields a
  // different key.
  base::Bytes ikm(id.begin(), id.end());
  ikm.insert(ikm.end(), secret->begin(), secret->end());
  std::array<uint8_t, 32> key{};
  crypto::hkdf_sha256({}, ikm, base::as_bytes(kPartnersInfo), key);
  crypto::wipe(ikm);
  crypto::wipe(*secret);
  return key;
}

std::array<uint8_t, 32> legacy_secret_key() {
  std::string id = crypto::machine_identity();
  std::array<uint8_t, 32> key{};
  crypto::hkdf_sha256({}, base::as_bytes(id), base::as_bytes(kPartnersInfo), key);
  return key;
}

std::optional<std::string> seal_secret(std::string_view password) {
  auto key = secret_key(true);
  if (!key) return std::nullopt;
  base::Bytes out = crypto::random_bytes(kNonce);
  // A separate copy, because out already holds the nonce and grows while the ciphertext and tag
  // are appended to it.
  base::Bytes nonce = out;
  crypto::aes256gcm_seal(*key, nonce, {}, base::as_bytes(password), out);
  crypto::wipe(*key);
  return base::hex_encode(out);
}

std::optional<Opened> open_secret_any(std::string_view sealed) {
  auto raw = base::hex_decode(sealed);
  // Guarantees the 12 nonce bytes that open_with slices off, plus at least one byte behind them.
  if (!raw || raw->size() < kNonce + 1) return std::nullopt;
  if (auto key = secret_key(false)) {
    auto s = open_with(*key, *raw);
    crypto::wipe(*key);
    if (s) return Opened{std::move(*s), false};
  }
  // Reached both when there is no user key and when that key does not open the text.
  auto legacy = legacy_secret_key();
  auto s = open_with(legacy, *raw);
  crypto::wipe(legacy);
  if (s) return Opened{std::move(*s), true};
  return std::nullopt;
}

std::optional<std::string> open_secret(std::string_view sealed) {
  auto o = open_secret_any(sealed);
  if (!o) return std::nullopt;
  return std::move(o->password);
}

}  // namespace partners
