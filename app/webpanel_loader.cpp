/*
 * Writes the library bytes carried by the program into a folder of the user, loads that copy and
 * checks its entry table. load collects candidates in order, the compared copy first and the
 * library in the program folder second, and open_module decides which one is kept. The folder
 * checks, the comparison and the write work on open directory descriptors, so they all concern the
 * same folder even if its path changes meanwhile. Loader runs this once and keeps the outcome, a
 * failure included.
 */
#include "app/webpanel_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "platform/child_process.hpp"
#include "webview/blob/od_webview_blob.hpp"
#include "platform/known_folders.hpp"

namespace webview2_loader {

namespace {

using Fd = base::UniqueFd;

std::optional<fs::path> absolute_root(const std::optional<std::string>& v, const char* below = nullptr) {
  // An unset, empty or relative value gives none, so ondara_folder goes on to the next root.
  if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
  fs::path p(*v);
  if (below) p /= below;
  return p;
}

// A directory that is no link and belongs to this user; `private_dir` also makes it 0700.
bool own_directory(int fd, bool private_dir) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Changes the mode only when group or others hold a bit: 0755 & 077 is 055, so it is tightened,
  // while 0700 is left alone.
  if (private_dir && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return false;
  return true;
}

// O_NOFOLLOW makes a link as the last path part fail to open. An absolute `name` ignores `at`,
// which load uses for the first folder.
int open_dir_at(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Opens (making it when missing) `name` below `at` as a directory of our own.
int own_dir_at(int at, const char* name, bool private_dir) {
  int fd = open_dir_at(at, name);
  if (fd < 0 && errno == ENOENT && ::mkdirat(at, name, 0700) == 0) fd = open_dir_at(at, name);
  if (fd < 0) return -1;
  if (!own_directory(fd, private_dir)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The copy in the folder holds exactly the carried bytes.
bool copy_matches(int dir, const std::string& name, std::span<const unsigned char> bytes) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return false;
  struct stat st{};
  // Type, owner and size are settled before reading, so a copy of another length costs no
  // comparison.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      static_cast<size_t>(st.st_size) != bytes.size())
    return false;
  std::vector<unsigned char> buf(64 * 1024);
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::read(f.fd, buf.data(), std::min(buf.size(), bytes.size() - at));
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file ended before all the bytes were seen.
    if (n <= 0 || std::memcmp(buf.data(), bytes.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  char extra;
  // One more read must find the end, which catches a file that grew after fstat.
  return ::read(f.fd, &extra, 1) == 0;
}

// The bytes go to a temporary name, are synced and then renamed, so `name` changes in one step
// from the old file to the complete new one. A failure removes the temporary file and leaves
// `name` alone.
bool write_copy(int dir, const std::string& tmp, const std::string& name, std::span<const unsigned char> bytes) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, tmp.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process with the same number; ours to replace.
    ::unlinkat(dir, tmp.c_str(), 0);
    fd = ::openat(dir, tmp.c_str(), kFlags, 0600);
  }
  if (fd < 0) return false;
  size_t at = 0;
  bool ok = true;
  while (ok && at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) at += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return true;
  ::unlinkat(dir, tmp.c_str(), 0);
  return false;
}

std::optional<Module> open_module(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here, where the next candidate can still be tried,
  // and not at a later call.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return std::nullopt;
  auto entry = reinterpret_cast<od_webview_entry_fn>(::dlsym(h, OD_WEBVIEW_ENTRY));
  const od_webview_api* api = entry ? entry() : nullptr;
  if (!api || api->abi != OD_WEBVIEW_ABI) {
    ::dlclose(h);
    return std::nullopt;
  }
  // The handle stays open, because `api` was handed out by the library and needs it loaded.
  return Module{h, api, path};
}

}  // namespace

Inputs real_inputs() {
  // xdg_data_home and home stay unset, so ondara_folder has this one root or none.
  Inputs in;
  // The local data folder as the known-folders layer names it (LOCALAPPDATA, XDG_DATA_HOME, HOME).
  if (auto local = known_folders::local_data()) in.localappdata = local->string();
  in.bytes = webview_blob::bytes();
  if (auto exe = platform::own_executable()) in.program_dir = fs::path(*exe).parent_path();
  in.pid = ::getpid();
  return in;
}

std::optional<fs::path> ondara_folder(const Inputs& in) {
  auto root = absolute_root(in.localappdata);
  if (!root) root = absolute_root(in.xdg_data_home);
  if (!root) root = absolute_root(in.home, ".local/share");
  if (!root) return std::nullopt;
  return *root / "Ondara";
}

std::string copy_name(size_t size) { return "libod-webview-" + std::to_string(size) + ".so"; }
std::string temp_name(size_t size, pid_t pid) {
  return "libod-webview-" + std::to_string(size) + "." + std::to_string(pid) + ".tmp";
}

Attempt load(const Inputs& in) {
  Attempt a;
  if (auto ondara = ondara_folder(in); ondara && !in.bytes.empty()) {
    std::error_code ec;
    // Creates only the parents; own_dir_at makes the last folder itself and checks its owner.
    fs::create_directories(ondara->parent_path(), ec);
    Fd top(own_dir_at(AT_FDCWD, ondara->c_str(), false));
    Fd dir(top.fd >= 0 ? own_dir_at(top.fd, "webview2", true) : -1);
    if (dir.fd >= 0) {
      const std::string name = copy_name(in.bytes.size());
      bool ready = copy_matches(dir.fd, name, in.bytes);
      if (!ready) {
        a.wrote = write_copy(dir.fd, temp_name(in.bytes.size(), in.pid), name, in.bytes);
        // Another process may have won the race with the same bytes; only a matching copy is loaded.
        ready = copy_matches(dir.fd, name, in.bytes);
      }
      if (ready) a.candidates.push_back((*ondara / "webview2" / name).string());
    }
  }
  if (!in.program_dir.empty() && in.program_dir.is_absolute())
    a.candidates.push_back((in.program_dir / kPlainName).string());
  for (const auto& c : a.candidates) {
    if ((a.module = open_module(c))) break;
  }
  return a;
}

const Module* Loader::ensure_loaded() {
  // Later callers get the stored result without a new attempt. attempt_ is not written again, so
  // the returned pointer stays valid as long as the Loader.
  std::call_once(once_, [this] {
    ++attempts_;
    attempt_ = load(inputs_());
  });
  return attempt_.module ? &*attempt_.module : nullptr;
}

const od_webview_api* ensure_loaded() {
  static Loader loader(real_inputs);
  const Module* m = loader.ensure_loaded();
  return m ? m->api : nullptr;
}

}  // namespace webview2_loader
