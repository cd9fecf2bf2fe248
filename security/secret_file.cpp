/*
 * Writes a secret in three steps: the parent folder, an atomic write with owner-only mode, then
 * special rights when the path lies in the machine folder.
 */
#include "security/secret_file.hpp"

#include "base/files.hpp"
#include "platform/known_folders.hpp"

namespace crypto {

namespace fs = std::filesystem;

Status create_config_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::ok();
  if (auto m = known_folders::machine_config_dir();
      m && (fs::weakly_canonical(dir, ec) == fs::weakly_canonical(*m, ec) || dir.lexically_normal() == m->lexically_normal()))
    return machine_rights::ensure_machine_folder(dir);
  return base::create_dirs(dir, false);
}

Status write_secret_file(const fs::path& path, std::string_view content, machine_rights::Reader who) {
  if (path.has_parent_path()) (void)create_config_folder(path.parent_path());
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  if (auto st = base::write_file_atomic(path, content, opt); !st) return st;
  // A failure here is returned although the file is already in place, so an error does not mean
  // that nothing was written.
  if (machine_rights::in_machine_folder(path)) return machine_rights::restrict_secret(path, who);
  return base::ok();
}

}  // namespace crypto
