#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace base {
namespace {

std::string errno_text(const std::string& what, const fs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

Status write_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    p += n;
    left -= size_t(n);
  }
  return ok();
}

// A regular file opened for reading, with its size.
Result<std::pair<int, uint64_t>> open_regular(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("not a regular file: " + path.string());
  }
  return std::pair{fd, uint64_t(st.st_size)};
}

}  // namespace

Result<std::string> read_file(const fs::path& path, uint64_t cap) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->first;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(errno_text("cannot read", path, e));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > cap) {
      ::close(fd);
      return fail("file too large: " + path.string());
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Fills a temporary file beside `path` with `fill`, flushes it to disk and renames it over `path`.
template <class Fill>
Status write_through_temp(const fs::path& path, const WriteOptions& opt, Fill fill) {
  if (opt.create_parents && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
  }
  static std::atomic<unsigned> seq{0};
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(seq++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(opt.mode));
  if (fd < 0) return fail(errno_text("cannot create", tmp, errno));
  ::fchmod(fd, static_cast<mode_t>(opt.mode));  // not narrowed by the umask
  Status w = fill(fd);
  if (w && ::fsync(fd) != 0) w = fail(std::strerror(errno));
  if (::close(fd) != 0 && w) w = fail(std::strerror(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + w.error().cause);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text("cannot replace", path, e));
  }
  return ok();
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, WriteOptions opt) {
  return write_through_temp(path, opt, [&](int fd) { return write_all(fd, data); });
}

Status copy_file_atomic(const fs::path& from, const fs::path& to, WriteOptions opt) {
  auto opened = open_regular(from);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int in = opened->first;
  auto copied = write_through_temp(to, opt, [&](int out) -> Status {
    std::string buf(1u << 20, '\0');
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno_text("cannot read", from, errno));
      if (n == 0) return ok();
      if (auto w = write_all(out, std::string_view(buf.data(), size_t(n))); !w) return w;
    }
  });
  ::close(in);
  return copied;
}

Result<std::string> read_file_tail(const fs::path& path, uint64_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto [fd, size] = *opened;
  const uint64_t start = size > max_bytes ? size - max_bytes : 0;
  std::string out(size - start, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(errno_text("cannot read", path, e));
    }
    if (n == 0) break;  // it shrank meanwhile
    got += size_t(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

Status append_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text("cannot open", path, errno));
  auto w = write_all(fd, data);
  ::close(fd);
  if (!w) return fail("cannot append to " + path.string() + ": " + w.error().cause);
  return ok();
}

Status create_dirs(const fs::path& path, bool private_dir) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail("cannot create folder " + path.string() + ": " + ec.message());
  if (private_dir) {
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return fail("cannot restrict folder " + path.string() + ": " + ec.message());
  }
  return ok();
}

std::string_view trim(std::string_view s) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace base
