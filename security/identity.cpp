#include "security/identity.hpp"

#include <mutex>

#include "platform/known_folders.hpp"
#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "platform/registry.hpp"
#include "security/random.hpp"
#include "security/secret_file.hpp"
#include "base/utf8.hpp"

namespace crypto {
namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;

constexpr std::string_view kMirrorKey = "SOFTWARE\\Ondara";
constexpr std::string_view kMirrorValue = "identity";

// An identity drawn in this process that could be stored nowhere, so that later
// calls of the same process agree with the first.
std::mutex g_mu;
std::string g_unstored;

std::optional<std::string> read_identity_file(const fs::path& file) {
  auto text = base::read_file(file, 1 << 16);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  std::string t(base::trim_unicode(*text));
  if (!is_identity_text(t)) return std::nullopt;
  return t;
}

// A damaged file is kept beside the new one (identity.txt.damaged), so that
// nothing that was stored is lost by the repair.
bool store_identity_file(const fs::path& dir, std::string_view text) {
  (void)create_config_folder(dir);
  fs::path file = dir / "identity.txt";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    fs::path keep = file;
    keep += ".damaged";
    fs::rename(file, keep, ec);
  }
  // In the machine folder every local program reads which PC it is; elsewhere it is the user's.
  return bool(write_secret_file(file, text, machine_rights::Reader::Everyone));
}

}  // namespace

bool is_identity_text(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> read_identity_mirror() {
  auto v = platform::registry::read_string(Hive::LocalMachine, kMirrorKey, kMirrorValue);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  std::string t(base::trim_unicode(*v));
  if (!is_identity_text(t)) return std::nullopt;
  return t;
}

void write_identity_mirror(std::string_view text) {
  (void)platform::registry::write_string(Hive::LocalMachine, kMirrorKey, kMirrorValue, text);
}

std::string machine_identity() { return machine_identity_in(known_folders::config_dir()); }

std::string machine_identity_in(const fs::path& dir) {
  fs::path file = dir / "identity.txt";
  if (auto id = read_identity_file(file)) {
    auto mirror = read_identity_mirror();
    if (!mirror || *mirror != *id) write_identity_mirror(*id);
    return *id;
  }
  if (auto mirror = read_identity_mirror()) {
    (void)store_identity_file(dir, *mirror);
    return *mirror;
  }
  std::lock_guard lk(g_mu);
  if (!g_unstored.empty()) {
    if (store_identity_file(dir, g_unstored)) write_identity_mirror(g_unstored);
    return g_unstored;
  }
  std::string id = base::hex_encode(random_bytes(32));
  bool stored = store_identity_file(dir, id);
  write_identity_mirror(id);
  if (!stored && !read_identity_mirror()) g_unstored = id;
  return id;
}

}  // namespace crypto
