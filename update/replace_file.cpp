/*
 * Swaps a program file on disk while processes may still be running it. replace_file works through
 * a FileOps table: the target is renamed aside, the new bytes are copied to the target path, and a
 * failed copy is answered by renaming the old file back. real_file_ops fills that table with POSIX
 * calls that report errno values and adds the deleter that set_restart_deleter stored under a
 * mutex. holders_of and holder_suffix add to a failed rename's message which processes use the
 * target.
 */
#include "update/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/files.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

int copy_file_bytes(const fs::path& from, const fs::path& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL makes an existing file an error, so replace_file has to move the target away before it
  // copies.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  char buf[1 << 16];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) { err = errno; break; }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing without an error becomes EIO, or the loop might never end.
      if (w <= 0) err = w < 0 ? errno : EIO;
      else done += w;
    }
    if (err) break;
  }
  // fsync and close can report write errors late; they count as a failed copy so that replace_file
  // still moves the old file back.
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  if (err) ::unlink(to.c_str());
  if (!err) ::chmod(to.c_str(), mode & 07777);  // not narrowed by the umask
  return err;
}

// Device and inode identify the file whatever its name; stat follows the /proc exe link to the
// file itself.
bool same_file(const fs::path& a, const struct stat& target) {
  struct stat st{};
  return ::stat(a.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino;
}

std::string first_line(const fs::path& p) {
  auto t = base::read_file(p, 4096);
  if (!t) return {};
  return std::string(base::trim(t->substr(0, t->find('\n'))));
}

}  // namespace

namespace {
std::mutex g_deleter_mu;
std::function<int(const fs::path&)> g_deleter;
}  // namespace

void set_restart_deleter(std::function<int(const fs::path&)> deleter) {
  std::lock_guard lk(g_deleter_mu);
  g_deleter = std::move(deleter);
}

// The deleter is copied here, so a table made before set_restart_deleter does not see it.
FileOps real_file_ops() {
  FileOps o;
  {
    std::lock_guard lk(g_deleter_mu);
    o.delete_at_restart = g_deleter;
  }
  o.exists = [](const fs::path& p) {
    // lstat also finds a dangling link, which stat would report as absent.
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
  };
  o.remove = [](const fs::path& p) { return ::unlink(p.c_str()) == 0 ? 0 : errno; };
  o.rename = [](const fs::path& a, const fs::path& b) { return ::rename(a.c_str(), b.c_str()) == 0 ? 0 : errno; };
  o.copy = copy_file_bytes;
  o.now_text = [] { return unix_now_text(); };
  return o;
}

std::string unix_now_text(const base::Clock& clock) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return s < 0 ? std::string() : std::to_string(s);
}

std::string unix_now_text() { return unix_now_text(*base::system_clock()); }

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::vector<Holder> holders_of(const fs::path& target) {
  std::vector<Holder> out;
  struct stat tst{};
  if (::stat(target.c_str(), &tst) != 0) return out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string pid_text = it->path().filename().string();
    if (pid_text.empty() || pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    bool holds = same_file(it->path() / "exe", tst);
    if (!holds) {
      // Mapped files: the maps lines name the device and inode of each mapping.
      auto maps = base::read_file(it->path() / "maps", 8u << 20);
      if (maps) {
        char dev[32];
        std::snprintf(dev, sizeof dev, " %02x:%02x ", major(tst.st_dev), minor(tst.st_dev));
        std::string ino = " " + std::to_string(tst.st_ino) + " ";
        // The inode is matched from the device text's last blank on: for device 8:1 and inode 1234
        // the line must hold " 08:01 " followed by "1234 ", so 12345 does not match.
        for (size_t at = maps->find(dev); at != std::string::npos && !holds; at = maps->find(dev, at + 1))
          holds = maps->compare(at + std::strlen(dev) - 1, ino.size(), ino) == 0;
      }
    }
    if (!holds) continue;
    Holder h;
    h.pid = pid_t(std::stol(pid_text));
    h.name = first_line(it->path() / "comm");
    h.session = first_line(it->path() / "sessionid");
    out.push_back(std::move(h));
  }
  return out;
}

std::string holder_suffix(const std::vector<Holder>& holders) {
  if (holders.empty()) return {};
  std::string s = " (gehalten von: ";
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i) s += ", ";
    s += "PID " + std::to_string(holders[i].pid) + " \"" + holders[i].name + "\" Sitzung " + holders[i].session;
  }
  return s + ")";
}

// The name is fixed, so the next update finds what this one left: app.bin and app both give
// app.old.
fs::path old_name_of(const fs::path& target) { return fs::path(target).replace_extension("old"); }

Status replace_file(const fs::path& new_file, const fs::path& target, const FileOps& ops) {
  fs::path old = old_name_of(target);
  if (ops.exists(old) && ops.remove(old) != 0) {
    // Still held by a program from an earlier update: it goes later, a fresh name now.
    if (ops.delete_at_restart) ops.delete_at_restart(old);
    std::string t = ops.now_text();
    // Names run from old-{time}-0 to old-{time}-99; the -x name is used when all 100 exist.
    fs::path pick = fs::path(target).replace_extension("old-" + t + "-x");
    for (int i = 0; i < 100; ++i) {
      fs::path c = fs::path(target).replace_extension("old-" + t + "-" + std::to_string(i));
      if (!ops.exists(c)) {
        pick = c;
        break;
      }
    }
    old = pick;
  }
  struct stat tst{};
  // Read before the rename, while the target path still leads to the old file.
  mode_t mode = ::stat(target.c_str(), &tst) == 0 ? tst.st_mode : 0755;
  if (int e = ops.rename(target, old); e != 0)
    return base::fail("Umbenennen fehlgeschlagen: " + os_error_text(e) + holder_suffix(holders_of(target)));
  if (int e = ops.copy(new_file, target, mode); e != 0) {
    ops.rename(old, target);
    return base::fail("Ersetzen fehlgeschlagen: " + os_error_text(e));
  }
  // Neither result counts, as the new program is in place; an old file that stays is dealt with at
  // the start of the next call.
  ops.remove(new_file);
  ops.remove(old);
  return base::ok();
}

Status replace_file(const fs::path& new_file, const fs::path& target) {
  return replace_file(new_file, target, real_file_ops());
}

}  // namespace update
