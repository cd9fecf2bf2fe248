/*
 * Finds out which user started an elevated run and takes a password from a file that must belong
 * to the given owner. The file is opened once, and type, owner and size are checked on that
 * descriptor before a byte is read.
 */
#include "app/password_handoff.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace main {

uid_t invoking_uid() {
  if (const char* p = std::getenv("PKEXEC_UID"); p && *p) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(p, &end, 10);
    // "12x" leaves end at the x and falls back to getuid. The bound keeps out 0xFFFFFFFF, which is
    // uid_t(-1), the "no user" value.
    if (errno == 0 && end && *end == '\0' && v <= 0xFFFFFFFEul) return uid_t(v);
  }
  return ::getuid();
}

Result<std::string> take_password_handoff(const std::filesystem::path& path, uid_t owner) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from waiting on a FIFO
  // until the type check refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::fail(path.string() + " is a link: refused");
    return base::fail("cannot open " + path.string() + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return base::fail("cannot examine " + path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::fail(path.string() + " is not a regular file: refused");
  }
  if (st.st_uid != owner) {
    ::close(fd);
    return base::fail(path.string() + " belongs to another user: refused");
  }
  if (uint64_t(st.st_size) > kHandoffCap) {
    ::close(fd);
    ::unlink(path.c_str());
    return base::fail(path.string() + " is too large for a password: removed unread");
  }
  std::string text(size_t(st.st_size), '\0');
  size_t got = 0;
  // A read may deliver less than asked, so it repeats until the size is reached or the file ends
  // early.
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  text.resize(got);
  // The file held a secret: gone once read.
  ::unlink(path.c_str());
  return text;
}

}  // namespace main
