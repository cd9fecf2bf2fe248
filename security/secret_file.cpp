#include "security/secret_file.hpp"

#include "app/config_dir.hpp"
#include "base/files.hpp"

namespace crypto {

namespace fs = std::filesystem;

Status create_config_folder(const fs::path& dir) {
  bool machine = false;
  if (auto m = app_settings::machine_config_dir()) {
    std::error_code ec;
    machine = fs::weakly_canonical(dir, ec) == fs::weakly_canonical(*m, ec) ||
              dir.lexically_normal() == m->lexically_normal();
  }
  return base::create_dirs(dir, machine);
}

Status write_secret_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) (void)create_config_folder(path.parent_path());
  base::WriteOptions opt;
  opt.mode = fs::perms::owner_read | fs::perms::owner_write;
  return base::write_file_atomic(path, content, opt);
}

}  // namespace crypto
