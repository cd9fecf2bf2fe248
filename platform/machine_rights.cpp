/*
 * Manages a system group and the file modes that let the program's own processes read secrets
 * which other users can't. The group is looked up by name at each use, so nothing is cached and a
 * group made or removed meanwhile is noticed. Changes to the group go through the system's account
 * tools, while owners and modes are set directly. The group has to exist before an account is
 * added or a file is shared with it; without it, restrict_secret falls back to root alone.
 */
#include "platform/machine_rights.hpp"

#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/known_folders.hpp"

namespace machine_rights {
namespace {

namespace fs = std::filesystem;

// Resolves links in the part of the path that exists and tidies the rest as text, so files not yet
// created can be compared too. If resolving fails, the path is only tidied.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal();
}

}  // namespace

std::optional<gid_t> program_group() {
  if (const group* g = ::getgrnam(kProgramGroup)) return g->gr_gid;
  return std::nullopt;
}

Status ensure_program_group() {
  if (program_group()) return base::ok();
  auto rc = platform::run_system_tool({"/usr/sbin/groupadd", "--system", kProgramGroup});
  if (!rc) return base::fail("groupadd: " + rc.error().text());
  // Success is judged by the group being there, not by the exit code, so a group that another
  // process made at the same moment is fine.
  if (!program_group()) return base::fail("group " + std::string(kProgramGroup) + " not created (groupadd exit " +
                                          std::to_string(*rc) + ")");
  return base::ok();
}

Status remove_program_group(const std::vector<fs::path>& files) {
  const auto gid = program_group();
  if (!gid) return base::ok();
  for (const auto& f : files) {
    struct stat sb{};
    // Skips links because chown and chmod would act on their targets, and files of any other group
    // because they were never shared. The mask 07707 clears only the group's bits, so 0640 becomes
    // 0600.
    if (::lstat(f.c_str(), &sb) != 0 || sb.st_gid != *gid || S_ISLNK(sb.st_mode)) continue;
    (void)::chown(f.c_str(), 0, 0);
    (void)::chmod(f.c_str(), sb.st_mode & 07707);
  }
  auto rc = platform::run_system_tool({"/usr/sbin/groupdel", kProgramGroup});
  if (!rc) return base::fail("groupdel: " + rc.error().text());
  if (program_group()) return base::fail("group " + std::string(kProgramGroup) + " not removed (groupdel exit " +
                                         std::to_string(*rc) + ")");
  return base::ok();
}

Status add_to_program_group(const std::string& account) {
  if (!program_group()) return base::fail("no group " + std::string(kProgramGroup));
  auto rc = platform::run_system_tool({"/usr/sbin/usermod", "--append", "--groups", kProgramGroup, account});
  if (!rc) return base::fail("usermod: " + rc.error().text());
  if (*rc != 0) return base::fail("usermod " + account + " exit " + std::to_string(*rc));
  return base::ok();
}

void guard_program_process() {
  if (::geteuid() == 0) return;
  const auto gid = program_group();
  if (!gid) return;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgroups(n, groups.data()) < 0) return;
  // The effective group is checked apart, since getgroups need not list it.
  if (std::find(groups.begin(), groups.end(), *gid) != groups.end() || ::getegid() == *gid)
    ::prctl(PR_SET_DUMPABLE, 0);
}

bool in_machine_folder(const fs::path& path) {
  auto machine = known_folders::machine_config_dir();
  if (!machine) return false;
  const fs::path m = normal(*machine), p = normal(path);
  auto mi = m.begin(), pi = p.begin();
  // Compares whole path components, so /var/lib/Ondara2 is not inside /var/lib/Ondara. When the
  // folder's components run out first, the path is the folder or lies below it.
  for (; mi != m.end(); ++mi, ++pi)
    if (pi == p.end() || *mi != *pi) return false;
  return true;
}

Status ensure_machine_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return base::ok();
  // The error code is not read here; a parent that could not be made shows up as mkdir failing.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail("cannot create folder " + dir.string() + ": " + std::strerror(errno));
  // The mask may have taken bits; the folder is made here, so its mode is ours to set.
  if (::chmod(dir.c_str(), 0755) != 0) return base::fail("chmod " + dir.string() + ": " + std::strerror(errno));
  return base::ok();
}

Status restrict_secret(const fs::path& file, Reader who) {
  mode_t mode = 0600;
  if (::geteuid() == 0) {
    gid_t gid = 0;
    // Without the group, a Program file stays root's with 0600, so the service can still read it.
    if (auto g = program_group(); g && who == Reader::Program) gid = *g, mode = 0640;
    if (who == Reader::Everyone) mode = 0644;
    // The owner and group change before the mode, so 0640 never gives the read right to the file's
    // former group.
    if (::lchown(file.c_str(), 0, gid) != 0) return base::fail("chown " + file.string() + ": " + std::strerror(errno));
  }
  if (::chmod(file.c_str(), mode) != 0) return base::fail("chmod " + file.string() + ": " + std::strerror(errno));
  return base::ok();
}

}  // namespace machine_rights
