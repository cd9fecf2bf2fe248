/*
 * Turns secrets into prefixed text and back, with the prefix alone deciding how a text is opened.
 * Host passwords use machine-scope data protection and fall back to AES-256-GCM under a key
 * derived from the machine identity. The dpapi_text pair uses user scope, has no fallback and
 * reports failure to the caller.
 */
#include "security/sealed_text.hpp"

#include "base/utf8.hpp"
#include "platform/data_protection.hpp"
#include "security/aes_gcm.hpp"
#include "security/digest.hpp"
#include "security/identity.hpp"
#include "security/random.hpp"

namespace crypto {
namespace {

namespace dp = platform::data_protection;

constexpr std::string_view kDp = "vndp1:", kMk = "vnmk1:", kK = "vnk1:", kDpa = "vndpa1:";

base::ByteView entropy_bytes() { return base::as_bytes(kHostPasswordEntropy); }

std::optional<std::string> utf8_text(const base::Bytes& b) {
  std::string s(base::as_text(b));
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

std::optional<base::Bytes> dpapi_protect(base::ByteView data, base::ByteView entropy, bool machine_scope) {
  return dp::protect(data, entropy, machine_scope ? dp::Scope::Machine : dp::Scope::User);
}

std::optional<base::Bytes> dpapi_unprotect(base::ByteView data, base::ByteView entropy) {
  return dp::unprotect(data, entropy);
}

// The same identity yields the same key, so nothing has to be stored; if the identity changes,
// existing "vnk1:" texts no longer open.
std::array<uint8_t, 32> machine_key() {
  std::string id = machine_identity();
  std::array<uint8_t, 32> key{};
  hkdf_sha256({}, base::as_bytes(id), entropy_bytes(), key);
  return key;
}

// "vndpa1:" is not included: seal_host_password would seal such a text again, and
// open_host_password returns it as plain text.
bool is_sealed_host_text(std::string_view t) {
  return t.starts_with(kDp) || t.starts_with(kK) || t.starts_with(kMk);
}

std::string seal_host_password(std::string_view text) {
  // Returning sealed text unchanged makes a repeated call harmless: a value is not wrapped twice.
  if (text.empty() || is_sealed_host_text(text)) return std::string(text);
  if (auto blob = dpapi_protect(base::as_bytes(text), entropy_bytes(), true))
    return std::string(kDp) + base::hex_encode(*blob);
  auto key = machine_key();
  base::Bytes nonce = random_bytes(12);
  base::Bytes out = nonce;  // the nonce leads, ciphertext and tag follow
  aes256gcm_seal(key, nonce, {}, base::as_bytes(text), out);
  wipe(key);
  return std::string(kK) + base::hex_encode(out);
}

std::optional<std::string> open_host_password(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.starts_with(kDp)) {
    auto blob = base::hex_decode(text.substr(kDp.size()));
    if (!blob) return std::nullopt;
    auto plain = dpapi_unprotect(*blob, entropy_bytes());
    if (!plain) return std::nullopt;
    return utf8_text(*plain);
  }
  // Must come before the plain-text return at the end, which would otherwise hand out the sealed
  // text itself as the password.
  if (text.starts_with(kMk)) return std::nullopt;
  if (text.starts_with(kK)) {
    auto raw = base::hex_decode(text.substr(kK.size()));
    // The first 12 bytes are the nonce, so 12 or fewer leave nothing to decrypt.
    if (!raw || raw->size() <= 12) return std::nullopt;
    auto key = machine_key();
    auto plain = aes256gcm_open(key, base::ByteView(raw->data(), 12), {}, base::ByteView(*raw).subspan(12));
    wipe(key);
    if (!plain) return std::nullopt;
    return utf8_text(*plain);
  }
  return std::string(text);
}

std::optional<std::string> seal_dpapi_text(base::ByteView bytes, base::ByteView entropy) {
  auto blob = dpapi_protect(bytes, entropy, false);
  if (!blob) return std::nullopt;
  return std::string(kDpa) + base::hex_encode(*blob);
}

std::optional<std::string> open_dpapi_text(std::string_view text, base::ByteView entropy) {
  if (!text.starts_with(kDpa)) return std::nullopt;
  auto blob = base::hex_decode(text.substr(kDpa.size()));
  if (!blob) return std::nullopt;
  auto plain = dpapi_unprotect(*blob, entropy);
  if (!plain) return std::nullopt;
  return utf8_text(*plain);
}

}  // namespace crypto
