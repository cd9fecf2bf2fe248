/*
 * Seals and opens byte strings through OpenSSL, reading the key from disk for each call and wiping
 * it from memory afterwards. Sealing may create the key file; opening never does, since a new key
 * could not open an old blob. Both directions authenticate the header and then the entropy, so
 * that order is part of the stored format. Failures come back as an empty optional without a
 * reason.
 */
#include "platform/data_protection.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "platform/known_folders.hpp"
#include "base/files.hpp"
#include "platform/machine_rights.hpp"

namespace platform::data_protection {
namespace {

namespace fs = std::filesystem;

constexpr char kMagic[4] = {'O', 'D', 'P', '1'};
// The nonce starts at offset 5, the ciphertext at 17, and the tag fills the last 16 bytes: 10
// bytes of data make a blob of 43.
constexpr size_t kHeader = 5, kNonce = 12, kTag = 16, kKey = 32;

// The destructor wipes the key on every return path, and each copy wipes itself.
struct Key {
  std::array<uint8_t, kKey> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::optional<Key> read_key(const fs::path& file) {
  auto text = base::read_file(file, 4096);
  if (!text || text->size() != kKey) return std::nullopt;
  Key k;
  std::memcpy(k.bytes.data(), text->data(), kKey);
  // The read buffer is a second copy of the key that Key's destructor does not reach.
  OPENSSL_cleanse(text->data(), text->size());
  return k;
}

// Makes the key once: the new file is linked into place only when none exists,
// so two processes racing here end up with the same key.
std::optional<Key> load_or_make_key(Scope scope) {
  auto file = key_file(scope);
  if (!file) return std::nullopt;
  if (auto k = read_key(*file)) return k;
  std::error_code ec;
  if (fs::exists(*file, ec)) return std::nullopt;  // present but unreadable or damaged: never replaced
  const bool made = scope == Scope::Machine ? bool(machine_rights::ensure_machine_folder(file->parent_path()))
                                            : bool(base::create_dirs(file->parent_path(), false));
  if (!made) return std::nullopt;
  Key k;
  if (RAND_bytes(k.bytes.data(), int(kKey)) != 1) return std::nullopt;
  fs::path tmp = *file;
  // The pid keeps racing processes' temporary files apart; the same folder keeps them on one file
  // system, which a hard link needs.
  tmp += ".new." + std::to_string(::getpid());
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  auto st = base::write_file_atomic(tmp, std::string_view(reinterpret_cast<const char*>(k.bytes.data()), kKey), opt);
  if (!st) return std::nullopt;
  // The program's processes in a user's session open what the machine key sealed.
  if (scope == Scope::Machine) (void)machine_rights::restrict_secret(tmp, machine_rights::Reader::Program);
  ::link(tmp.c_str(), file->c_str());
  ::unlink(tmp.c_str());
  // Reads the file back instead of returning k: if another process linked its key first, ours was
  // dropped, and a blob sealed with it could never be opened.
  return read_key(*file);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// A null output pointer tells OpenSSL that the input is associated data. It must come after key
// and nonce are set and before any data.
bool add_aad(EVP_CIPHER_CTX* c, const uint8_t* header, base::ByteView entropy, bool enc) {
  int n = 0;
  auto upd = enc ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  if (upd(c, nullptr, &n, header, int(kHeader)) != 1) return false;
  if (!entropy.empty() && upd(c, nullptr, &n, entropy.data(), int(entropy.size())) != 1) return false;
  return true;
}

}  // namespace

std::optional<fs::path> key_file(Scope scope) {
  if (scope == Scope::User) return known_folders::user_config_dir() / "protect-user.key";
  if (auto m = known_folders::machine_config_dir()) return *m / "protect-machine.key";
  return std::nullopt;
}

std::optional<base::Bytes> protect(base::ByteView data, base::ByteView entropy, Scope scope) {
  if (scope != Scope::User && scope != Scope::Machine) return std::nullopt;
  // EVP lengths are int, and 1 << 30 still fits.
  if (data.size() > (1u << 30) || entropy.size() > (1u << 30)) return std::nullopt;
  auto key = load_or_make_key(scope);
  if (!key) return std::nullopt;
  base::Bytes out(kHeader + kNonce + data.size() + kTag);
  std::memcpy(out.data(), kMagic, 4);
  out[4] = uint8_t(scope);
  uint8_t* nonce = out.data() + kHeader;
  // Each blob needs a fresh nonce: repeating one under the same key breaks GCM.
  if (RAND_bytes(nonce, int(kNonce)) != 1) return std::nullopt;
  Ctx c(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) != 1) return std::nullopt;
  if (!add_aad(c.get(), out.data(), entropy, true)) return std::nullopt;
  uint8_t* ct = nonce + kNonce;
  if (!data.empty() && EVP_EncryptUpdate(c.get(), ct, &n, data.data(), int(data.size())) != 1) return std::nullopt;
  // GCM does not pad, so this writes no bytes; it completes the tag, which can be fetched only
  // afterwards.
  if (EVP_EncryptFinal_ex(c.get(), ct + data.size(), &n) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(kTag), ct + data.size()) != 1) return std::nullopt;
  return out;
}

std::optional<base::Bytes> unprotect(base::ByteView blob, base::ByteView entropy) {
  // The minimum of 33 bytes is a blob of empty data, and keeps the subtraction for n_ct from
  // wrapping.
  if (blob.size() < kHeader + kNonce + kTag || std::memcmp(blob.data(), kMagic, 4) != 0) return std::nullopt;
  Scope scope = Scope(blob[4]);
  if (scope != Scope::User && scope != Scope::Machine) return std::nullopt;
  auto file = key_file(scope);
  if (!file) return std::nullopt;
  auto key = read_key(*file);
  if (!key) return std::nullopt;
  const uint8_t* nonce = blob.data() + kHeader;
  const uint8_t* ct = nonce + kNonce;
  size_t n_ct = blob.size() - kHeader - kNonce - kTag;
  base::Bytes out(n_ct);
  Ctx c(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), nonce) != 1) return std::nullopt;
  if (!add_aad(c.get(), blob.data(), entropy, false)) return std::nullopt;
  if (n_ct && EVP_DecryptUpdate(c.get(), out.data(), &n, ct, int(n_ct)) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(kTag), const_cast<uint8_t*>(ct + n_ct)) != 1)
    return std::nullopt;
  // The tag is compared only here. Until then `out` holds unverified plaintext, so it is wiped on
  // a mismatch.
  if (EVP_DecryptFinal_ex(c.get(), out.data() + n_ct, &n) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace platform::data_protection
