/*
 * Loads, stores and generates the host password kept in one file. Loading opens the sealed text
 * and storing trims and seals it; ensure_device_password chains load, store and load again.
 */
#include "security/device_password.hpp"

#include "platform/known_folders.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "security/random.hpp"
#include "security/sealed_text.hpp"
#include "security/secret_file.hpp"
#include "base/utf8.hpp"

namespace crypto {

namespace fs = std::filesystem;

fs::path password_file_path() { return known_folders::config_dir() / "password.txt"; }

Status write_password_file(const fs::path& path, std::string_view text) {
  return write_secret_file(path, seal_host_password(text));
}

std::optional<std::string> load_device_password() {
  fs::path path = password_file_path();
  auto raw = base::read_file(path, 1 << 20);
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  std::string stored(base::strip_boms(base::trim_unicode(*raw)));
  if (stored.empty()) return std::nullopt;
  auto opened = open_host_password(stored);
  if (!opened || opened->empty()) return std::nullopt;
  // Moves a plain-text file to the sealed form. A failed rewrite is ignored, as the password is
  // already in hand.
  if (!is_sealed_host_text(stored)) (void)write_password_file(path, *opened);
  return opened;
}

Status store_device_password(std::string_view text) {
  std::string_view t = base::is_valid_utf8(text) ? base::trim_unicode(text) : base::trim(text);
  fs::path path = password_file_path();
  if (!t.empty()) return write_password_file(path, t);
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return base::fail("cannot delete " + path.string() + ": " + ec.message());
  return base::ok();
}

std::optional<std::string> ensure_device_password() {
  if (auto pw = load_device_password()) return pw;
  if (!store_device_password(app_account::random_password())) return std::nullopt;
  // Reads the file back, so a password that cannot be reopened counts as none.
  return load_device_password();
}

}  // namespace crypto

namespace app_account {

std::string random_password() {
  auto r = crypto::random_bytes(8);
  std::string pw;
  // The alphabet has 32 characters, so the low 5 bits pick each one evenly: 0x21 gives index 1,
  // 'b'.
  for (uint8_t b : r) pw += kPasswordAlphabet[b & 31];
  return pw;
}

}  // namespace app_account
