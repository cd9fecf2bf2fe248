// Folder listing, file reading and writing of the command host. The program's own
// secrets are refused on their real path, so a link or ".." does not reach them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/config_dir.hpp"
#include "assist/aihost_files.hpp"
#include "base/text_format.hpp"
#include "base/utf8.hpp"
#include "platform/known_folders.hpp"

namespace aihost {

namespace {

namespace fs = std::filesystem;

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

// weakly_canonical resolves links in the part that exists and appends the rest, so a file about to
// be created can be checked too. If it fails, the path is only normalised as text.
fs::path real_path(const fs::path& p) {
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p, ec).lexically_normal() : r;
}

// Where the tunnel agent keeps its device key (its data folder rule).
fs::path tunnel_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("OD_TUNNEL_DIR"); d && *d) return d;
  return known_folders::machine_data() / "Ondara Tunnel";
}

// Compares whole path components: from /a/b, the path /a/b/c gives "c" and is inside, while /a/bc
// gives "../bc" and is not. The folder itself gives "." and counts as inside. An empty result
// means that no relative path exists.
bool inside(const fs::path& p, const fs::path& dir) {
  auto rel = p.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

std::string protected_error(const std::string& path) {
  return base::fmt("{}: protected file of the program - request refused", path);
}

std::string sys_error(const std::string& path, int err) { return base::fmt("{}: {}", path, std::strerror(err)); }

}  // namespace

// Expects a path already expanded by resolve_path, because "~" and %NAME% mean nothing here. In
// each settings folder the named files and all of svc-private are refused; other files there are
// not.
bool is_protected(const std::string& path) {
  fs::path real = real_path(path);
  std::vector<fs::path> dirs{app_settings::config_dir(), app_settings::user_config_dir(),
                             app_settings::machine_or_config_dir()};
  if (auto m = app_settings::machine_config_dir()) dirs.push_back(*m);
  static constexpr const char* kSecrets[] = {"identity.txt", "account.json", "protect-user.key",
                                             "protect-machine.key"};
  for (const auto& d : dirs) {
    // The folder is resolved as well, since a settings folder reached through a link would
    // otherwise not match the resolved path.
    fs::path rd = real_path(d);
    for (const char* s : kSecrets)
      if (real == rd / s) return true;
    if (real == rd / "svc-private" || inside(real, rd / "svc-private")) return true;
  }
  return real == real_path(tunnel_dir()) / "device.key";
}

Answer list_dir(const std::string& raw) {
  if (blank(raw)) return error_reply("path missing");
  std::string path = resolve_path(raw);
  if (is_protected(path)) return error_reply(protected_error(path));
  std::error_code ec;
  // The path can be empty after expansion, when a variable is set to nothing; the current folder
  // is listed then.
  fs::directory_iterator it(path.empty() ? "." : path, ec);
  if (ec) return error_reply(base::fmt("{}: {}", path, ec.message()));
  std::vector<std::string> lines;
  bool truncated = false;
  // An error midway ends the loop, and the entries gathered so far are still returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Tested before an entry is added, so exactly 500 entries are not reported as truncated; a
    // 501st is.
    if (lines.size() == kMaxDirEntries) {
      truncated = true;
      break;
    }
    const auto& e = *it;
    std::string name = base::utf8_encode(base::utf8_decode(e.path().filename().string()));
    std::error_code ec2;
    // A link to a folder is not marked as a folder; it falls through to the other branch and is
    // shown with size 0.
    if (e.is_directory(ec2) && !e.is_symlink(ec2)) {
      lines.push_back("[DIR]  " + name);
    } else {
      auto size = e.is_regular_file(ec2) ? e.file_size(ec2) : 0;
      if (ec2) size = 0;
      std::string n = std::to_string(size);
      // Pads the size to 12 columns: 1234 gets eight blanks in front. Longer numbers are not
      // shortened.
      lines.push_back(std::string(n.size() < 12 ? 12 - n.size() : 0, ' ') + n + "  " + name);
    }
  }
  // Sorts bytewise. Thanks to the padding, files come in order of size, then name, and the "[DIR]"
  // lines follow because "[" sorts after blanks and digits. With a truncated listing, these are
  // the first 500 in the order the folder returned them.
  std::sort(lines.begin(), lines.end());
  std::string text = base::fmt("{} ({} entries)", path, lines.size());
  for (const auto& l : lines) text += "\n" + l;
  if (truncated) text += base::fmt("\n… only the first {} entries", kMaxDirEntries);
  return ok_reply(text);
}

Answer read_file(const std::string& raw) {
  if (blank(raw)) return error_reply("path missing");
  std::string path = resolve_path(raw);
  if (is_protected(path)) return error_reply(protected_error(path));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error_reply(sys_error(path, errno));
  struct stat st{};
  uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  std::string bytes(kFileReadBytes, '\0');
  size_t got = 0;
  // One read may return less than asked for, so it repeats until the buffer is full or the file
  // ends.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return error_reply(sys_error(path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  // UTF-16 text is full of zero bytes, so a file starting with FF FE skips the binary test. Others
  // count as binary when a zero byte stands in their first 4096 bytes.
  bool utf16 = got >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE;
  if (!utf16 && std::find(bytes.begin(), bytes.begin() + std::min(got, kBinaryTestBytes), '\0') !=
                    bytes.begin() + std::min(got, kBinaryTestBytes))
    return ok_reply(base::fmt("{}: binary file, {} bytes - not shown", path, size));
  std::string text = base::fmt("{} ({} bytes)\n{}", path, size, decode_text(bytes));
  if (size > kFileReadBytes) text += base::fmt("\n… only the first {} bytes", kFileReadBytes);
  return ok_reply(text);
}

Answer write_file(const std::string& raw, const std::string& content) {
  if (blank(raw)) return error_reply("path missing");
  if (content.size() > kMaxWriteBytes)
    return error_reply(base::fmt("content too large ({} bytes, max {})", content.size(), kMaxWriteBytes));
  std::string path = resolve_path(raw);
  fs::path parent = fs::path(path).parent_path();
  struct stat st{};
  // Missing folders are not created. A bare file name has no parent and skips this test.
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0)
    return error_reply(base::fmt("folder does not exist: {}", parent.string()));
  if (is_protected(path)) return error_reply(protected_error(path));
  // Opening already empties an existing file, so every refusal must come before this line. If a
  // write fails later, the part written so far remains. The mode applies only to a newly created
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error_reply(sys_error(path, errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return error_reply(sys_error(path, err));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only on close, so success is not claimed before it.
  if (::close(fd) != 0) return error_reply(sys_error(path, errno));
  return ok_reply(base::fmt("written: {} ({} bytes)", path, done));
}

}  // namespace aihost
