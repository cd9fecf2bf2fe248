/*
 * Turns a signed release entry into a checked package file on disk and clears away old ones.
 * download_package verifies the release, fetches the body, checks it and stores it, and ends at
 * the first error, so store_package itself relies on the bytes having been checked. The file goes
 * beside the program or, where allowed, into a private temporary folder; remove_leftovers later
 * searches the same two places. recheck_stored_package reads the file back and repeats the check,
 * since it may have changed since it was stored.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "security/digest.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The mask 077 covers every group and other bit: 0700 passes, while 0750 leaves 050 and fails.
// Callers fill `st` with lstat, so a link is not taken for the folder it points to.
bool private_and_own(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// O_EXCL refuses any existing entry, even a dangling link, so the caller has to remove an old file
// first. On an error the file is deleted, leaving no partial package behind.
Status write_exclusive(const fs::path& file, std::string_view body) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(os_error(errno));
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes is treated as an I/O error; the loop would otherwise make no progress.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(file.c_str());
      return base::fail(os_error(e));
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(file.c_str());
    return base::fail(os_error(e));
  }
  return base::ok();
}

}  // namespace

// A failed lookup leaves the path empty. Without a program path store_package turns to the
// temporary folder and remove_leftovers does nothing.
PackagePlace running_place() {
  PackagePlace p;
  std::error_code ec;
  p.program = fs::read_symlink("/proc/self/exe", ec);
  p.temp_root = fs::temp_directory_path(ec);
  return p;
}

std::string sha256_hex(std::string_view data) {
  auto d = crypto::sha256({base::as_bytes(data)});
  return base::hex_encode(d);
}

// Tries a real one-byte write instead of reading mode bits, so a read-only mount or a full disk
// shows up too. A probe left by an interrupted run is unlinked first, because O_EXCL would fail on
// it.
bool dir_writable(const fs::path& folder) {
  if (folder.empty()) return false;
  fs::path probe = folder / ".vn-write-test";
  ::unlink(probe.c_str());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, "x", 1) == 1;
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

Result<std::string> package_name(std::string_view version) {
  // The version becomes part of a file name: only plain version characters.
  bool ok = !version.empty() && version.size() <= 64 && version.front() != '.';
  for (char c : version)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == '_' || c == '+');
  if (!ok) return base::fail("Versionsangabe unzulaessig - Update abgebrochen");
  return "ondara-update-" + std::string(version) + ".exe";
}

Result<fs::path> private_update_dir(const fs::path& temp_root) {
  if (temp_root.empty()) return base::fail("kein temporaerer Ordner");
  fs::path dir = temp_root / "vantora-update";
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && !private_and_own(st)) {
    // A link, a file, someone else's folder or one others may write: never store there.
    std::error_code ec;
    // An own folder with loose rights goes together with its contents, as others may have put
    // files there. For anything else unlink handles files and links, and rmdir an empty folder.
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) fs::remove_all(dir, ec);
    else if (::unlink(dir.c_str()) != 0 && ::rmdir(dir.c_str()) != 0)
      return base::fail("vantora-update: " + os_error(errno));
  }
  // EEXIST is accepted because a good folder from an earlier run may be there; the second lstat
  // then judges whatever is at the path now.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail("vantora-update: " + os_error(errno));
  if (::lstat(dir.c_str(), &st) != 0) return base::fail("vantora-update: " + os_error(errno));
  if (!private_and_own(st)) return base::fail("vantora-update: Ordner gehoert nicht diesem Benutzer");
  return dir;
}

Status check_package(const ReleaseInfo& r, std::string_view body) {
  // The literal is split because 'E' is a hex digit and would otherwise become part of the \x
  // escape.
  if (body.size() < 4 || body.substr(0, 4) != "\x7f" "ELF") return base::fail("kein Windows-Paket - Update abgebrochen");
  // A size of 0 in the release skips this comparison and leaves the decision to the hash.
  if (r.size != 0 && body.size() != r.size)
    return base::fail("Groesse passt nicht (" + std::to_string(body.size()) + " statt " + std::to_string(r.size) + ")");
  // Compared as text, so r.sha256 must use the same letter case as hex_encode.
  if (sha256_hex(body) != r.sha256) return base::fail("Pruefsumme falsch");
  return base::ok();
}

Result<fs::path> store_package(const ReleaseInfo& r, std::string_view body, const PackagePlace& place) {
  auto name = package_name(r.version);
  if (!name) return std::unexpected(name.error());
  fs::path folder;
  if (!place.program.empty() && dir_writable(place.program.parent_path())) {
    folder = place.program.parent_path();
  } else if (place.allow_temp) {
    auto d = private_update_dir(place.temp_root);
    if (!d) return std::unexpected(d.error());
    folder = *d;
  } else {
    return base::fail("Programmordner nicht beschreibbar");
  }
  // An older file of the same version is unlinked first, as write_exclusive would refuse to
  // overwrite it.
  fs::path file = folder / *name;
  ::unlink(file.c_str());
  if (auto st = write_exclusive(file, body); !st) return std::unexpected(st.error());
  return file;
}

Result<fs::path> download_package(const ReleaseInfo& r, const PackagePlace& place) {
  // Verified before the request, so an address from a release that fails the check is never
  // contacted.
  if (auto st = verify_release(r); !st) return std::unexpected(st.error());
  auto body = http_get(r.url);
  if (!body) return std::unexpected(body.error());
  if (auto st = check_package(r, *body); !st) return std::unexpected(st.error());
  return store_package(r, *body, place);
}

Result<fs::path> download_package(const ReleaseInfo& r) { return download_package(r, running_place()); }

Status recheck_stored_package(const ReleaseInfo& r, const fs::path& file) {
  struct stat st{};
  // lstat makes a link fail the regular-file test. The mask 022 allows 0600 and 0644 but refuses
  // 0664, which the group could write.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0)
    return base::fail("Paket veraendert - Update abgebrochen");
  auto body = base::read_file(file, kDownloadLimit);
  if (!body) return std::unexpected(body.error());
  return check_package(r, *body);
}

bool is_leftover_name(std::string_view file_name, std::string_view stem_in) {
  std::string n = lower(file_name), stem = lower(stem_in);
  if (n.starts_with("vantora-") && n.ends_with(".exe")) return true;
  // With an empty stem the patterns below would shrink to bare endings such as ".old" and match
  // unrelated files.
  if (stem.empty()) return false;
  if (n.starts_with(stem + "-update-") && n.ends_with(".exe")) return true;
  if (n == stem + ".new") return true;
  // Only the start is compared, so for the stem "ondara" both "ondara.old" and "ondara.old2"
  // match.
  return n.starts_with(stem + ".old");
}

void clean_folder(const fs::path& folder, const fs::path& program, std::string_view stem) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // The running program is kept even when its own name fits a pattern, as with one started from
    // an "ondara-update-" file.
    if (p.lexically_normal() == program.lexically_normal()) continue;
    std::error_code sec;
    // symlink_status does not follow links, so links and folders stay. `sec` is separate from
    // `ec`, so a file that cannot be examined or removed does not end the loop.
    auto s = fs::symlink_status(p, sec);
    if (sec || !fs::is_regular_file(s)) continue;
    if (is_leftover_name(p.filename().string(), stem)) fs::remove(p, sec);
  }
}

void remove_leftovers(const PackagePlace& place) {
  if (place.program.empty()) return;
  auto folder = place.program.parent_path();
  auto stem = place.program.stem().string();
  if (!folder.empty() && !stem.empty()) clean_folder(folder, place.program, stem);
  if (place.temp_root.empty()) return;
  auto tmp = place.temp_root / "vantora-update";
  struct stat st{};
  // Cleaned only under the condition private_update_dir demands, so nothing is deleted through a
  // link or in a folder of another user.
  if (::lstat(tmp.c_str(), &st) == 0 && private_and_own(st)) clean_folder(tmp, place.program, stem);
}

void remove_leftovers() { remove_leftovers(running_place()); }

}  // namespace update
