/*
 * Builds mutexes, events and broadcasts for one user's processes from files in a private folder.
 * Names become file names there: a mutex is a lock held on an open file, an event is a listening
 * socket, and connecting to it is the signal. A listener is an event whose name starts with the
 * message, so a broadcast walks the folder and knocks on each matching socket. The folder is
 * checked again at every lookup by name, before anything in it is opened. Socket files left by
 * dead owners are removed when a create or a broadcast runs into them.
 */
#include "platform/named_sync.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// An existing folder is accepted only after the checks below, because anyone could have made it
// first under /tmp. The mask 077 covers group and others: 0755 leaves 055 and is refused, 0700
// leaves 0.
Result<fs::path> checked_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail("cannot create " + dir.string() + ": " + std::strerror(errno));
  }
  struct stat st;
  // lstat does not follow links, so a link to a folder fails the folder check.
  if (::lstat(dir.c_str(), &st) != 0) return base::fail("cannot read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return base::fail(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return base::fail(dir.string() + " is open to other users");
  return dir;
}

Result<fs::path> object_path(std::string_view name, std::string_view suffix) {
  auto dir = runtime_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (object_file_name(name) + std::string(suffix));
}

bool fill_addr(const fs::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string& s = p.native();
  // The closing null must fit as well: with Linux's 108 bytes, a path of 107 characters passes and
  // one of 108 does not.
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// NoOwner is kept apart from Failed because it alone allows the caller to delete the socket file.
enum class Knock { Delivered, NoOwner, Failed };

// Connecting is the signal; the owner reads our credentials from the socket.
Knock knock(const fs::path& p) {
  sockaddr_un a;
  if (!fill_addr(p, a)) return Knock::Failed;
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return Knock::Failed;
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(s);
  if (rc == 0) return Knock::Delivered;
  // A full backlog means signals are already pending; they count as one anyway.
  if (err == EAGAIN) return Knock::Delivered;
  // Refused means the socket file is there but nobody listens on it; ENOENT means there is no
  // file.
  if (err == ECONNREFUSED || err == ENOENT) return Knock::NoOwner;
  return Knock::Failed;
}

// Keeps several listeners for one message in the same process from sharing a socket name.
std::atomic<unsigned> listener_counter{0};

// The closing dot ends the message name, so a broadcast of "ab" does not reach listeners of "abc".
std::string message_prefix(std::string_view message) { return "wm." + std::string(message) + "."; }

}  // namespace

Result<fs::path> runtime_dir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    return checked_private_dir(fs::path(xdg) / "ondara");
  }
  return checked_private_dir(fs::path("/tmp") / ("ondara-" + std::to_string(::geteuid())));
}

std::string object_file_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // The percent sign is not plain, so it becomes %25 and a name containing "%2F" can't collide
    // with one containing a slash.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (plain) {
      out += char(c);
    } else {
      // The high four bits come first: a slash, 0x2F, becomes %2F.
      out += '%', out += kHex[c >> 4], out += kHex[c & 15];
    }
  }
  // Keep "." and ".." from naming folders.
  if (out.empty() || out == "." || out == "..") out = "%2E" + out;
  return out;
}

// ---- mutex -----------------------------------------------------------------

NamedMutex& NamedMutex::operator=(NamedMutex&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the lock. The file stays on disk: if it were deleted, one
// process could hold the old file while another locked a new one of the same name.
void NamedMutex::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

NamedMutex::Outcome NamedMutex::create(std::string_view name, NamedMutex& out) {
  auto path = object_path(name, ".lock");
  if (!path) return Outcome::Failed;
  int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno == EACCES || errno == EPERM ? Outcome::AccessDenied : Outcome::Failed;
  // Zeroed start and length cover the whole file, and open description locks require the zero
  // l_pid.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  // The lock belongs to this open call and not to the process, so a second create in the same
  // process also gets Taken.
  if (::fcntl(fd, F_OFD_SETLK, &l) != 0) {
    int err = errno;
    ::close(fd);
    return err == EAGAIN || err == EACCES ? Outcome::Taken : Outcome::Failed;
  }
  // Lets go of a mutex that `out` already held before it takes the new one.
  out = NamedMutex();
  out.fd_ = fd;
  return Outcome::Created;
}

NamedMutex::Probe NamedMutex::probe(std::string_view name) {
  auto path = object_path(name, ".lock");
  if (!path) return Probe::Absent;
  // Opened without O_CREAT, so probing a name that was never used leaves no file behind.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == EACCES || errno == EPERM ? Probe::AccessDenied : Probe::Absent;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  int rc = ::fcntl(fd, F_OFD_GETLK, &l);
  ::close(fd);
  if (rc != 0) return Probe::Absent;
  // The kernel sets the type to F_UNLCK when nothing would block the lock; otherwise it describes
  // the lock in the way.
  return l.l_type == F_UNLCK ? Probe::Absent : Probe::Exists;
}

// ---- event -----------------------------------------------------------------

NamedEvent::NamedEvent(NamedEvent&& o) noexcept { *this = std::move(o); }

NamedEvent& NamedEvent::operator=(NamedEvent&& o) noexcept {
  if (this != &o) {
    // Gives up the event held so far, with its socket file, before the members are overwritten.
    close();
    sock_ = std::exchange(o.sock_, -1);
    wake_[0] = std::exchange(o.wake_[0], -1);
    wake_[1] = std::exchange(o.wake_[1], -1);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

// May be called again: after the first call the descriptors are -1 and the path is empty. The
// socket file is deleted here because it would otherwise outlive its owner.
void NamedEvent::close() {
  if (sock_ >= 0) {
    ::close(sock_);
    ::unlink(path_.c_str());
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  sock_ = -1;
  path_.clear();
}

Result<NamedEvent> NamedEvent::create(std::string_view name) {
  auto path = object_path(name, ".sock");
  if (!path) return std::unexpected(path.error());
  sockaddr_un a;
  if (!fill_addr(*path, a)) return base::fail("event path too long: " + path->string());
  NamedEvent ev;
  ev.sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ev.sock_ < 0) return base::fail(std::string("socket: ") + std::strerror(errno));
  if (::bind(ev.sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE) return base::fail("bind " + path->string() + ": " + std::strerror(errno));
    // A socket file without a live owner is left over from a process that died.
    if (knock(*path) != Knock::NoOwner) return base::fail("event " + std::string(name) + " already exists");
    ::unlink(path->c_str());
    if (::bind(ev.sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return base::fail("bind " + path->string() + ": " + std::strerror(errno));
    }
  }
  // Set only once bind has succeeded. On the earlier failures `ev` is destroyed with an empty
  // path, so its close cannot delete the socket file of a live owner.
  ev.path_ = *path;
  if (::listen(ev.sock_, 16) != 0) return base::fail(std::string("listen: ") + std::strerror(errno));
  // Non-blocking, so interrupt cannot hang on a full pipe.
  if (::pipe2(ev.wake_, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(std::string("pipe: ") + std::strerror(errno));
  return ev;
}

bool NamedEvent::signal(std::string_view name) {
  auto path = object_path(name, ".sock");
  return path && knock(*path) == Knock::Delivered;
}

NamedEvent::Wait NamedEvent::wait(std::optional<std::chrono::milliseconds> limit) {
  using clock = std::chrono::steady_clock;
  if (sock_ < 0) return Wait::Failed;
  // The maximum is only a filler; without a limit the deadline is never read.
  auto deadline = limit ? clock::now() + *limit : clock::time_point::max();
  for (;;) {
    int timeout = -1;
    if (limit) {
      // Worked out anew on each pass, so interruptions and ignored callers don't lengthen the
      // wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      timeout = left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // Checked before the socket, so an interrupt wins over a signal that came with it. The byte is
    // never read out, which is why later waits fail as well.
    if (fds[1].revents) return Wait::Failed;
    if (rc == 0) return Wait::Timeout;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Wait::Failed;
    // Take every pending caller: together they are one signal.
    bool signalled = false;
    for (;;) {
      // The listening socket is non-blocking, so accept fails once the queue is empty and ends the
      // loop.
      int c = ::accept4(sock_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ucred cred{};
      socklen_t len = sizeof cred;
      // A caller under another user id is taken off the queue and closed but sets no signal.
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid()) signalled = true;
      ::close(c);
    }
    if (signalled) return Wait::Signalled;
    // Reached when no caller counted; the wait goes on for the time that is left.
    if (limit && clock::now() >= deadline) return Wait::Timeout;
  }
}

void NamedEvent::interrupt() {
  if (wake_[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  }
}

// ---- broadcast messages ----------------------------------------------------

MessageListener::MessageListener(MessageListener&& o) noexcept : event_(std::move(o.event_)) {}
MessageListener& MessageListener::operator=(MessageListener&& o) noexcept {
  event_ = std::move(o.event_);
  return *this;
}

Result<MessageListener> MessageListener::listen(std::string_view message) {
  // Process 4321 listening first for "refresh" gets "wm.refresh.4321.0", and its next listener
  // ends in ".1".
  std::string name = message_prefix(message) + std::to_string(::getpid()) + "." + std::to_string(listener_counter++);
  auto ev = NamedEvent::create(name);
  if (!ev) return std::unexpected(ev.error());
  MessageListener l;
  l.event_ = std::move(*ev);
  return l;
}

// An interrupted or closed event gives false too, just like a time-out.
bool MessageListener::wait(std::chrono::milliseconds limit) { return event_.wait(limit) == NamedEvent::Wait::Signalled; }

void MessageListener::close() { event_.close(); }

int broadcast_message(std::string_view message) {
  auto dir = runtime_dir();
  if (!dir) return 0;
  // Encoding works byte by byte, so the encoded prefix is also the start of every full file name
  // that listen made from it.
  std::string prefix = object_file_name(message_prefix(message));
  int reached = 0;
  std::error_code ec;
  // A folder that can't be opened gives an empty range, so the result is 0.
  for (const auto& entry : fs::directory_iterator(*dir, ec)) {
    std::string file = entry.path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(".sock")) continue;
    switch (knock(entry.path())) {
      case Knock::Delivered:
        ++reached;
        break;
      case Knock::NoOwner:
        ::unlink(entry.path().c_str());  // left by a listener that died
        break;
      case Knock::Failed:
        break;
    }
  }
  return reached;
}

// ---- processes -------------------------------------------------------------

bool wait_for_process_exit(uint32_t pid, std::chrono::milliseconds limit) {
  // Zero and numbers that turn negative as pid_t would make kill address process groups instead of
  // one process.
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
#ifdef SYS_pidfd_open
  // The descriptor stays tied to this process even if its number is reused, and becomes readable
  // when the process ends.
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int rc = ::poll(&p, 1, int(std::max<long long>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    ::close(fd);
    return true;
  }
  // Only a kernel that lacks the call goes on to the fallback; for other errors the process could
  // not be opened.
  if (errno != ENOSYS) return false;
#endif
  // Kernels without pidfd: poll for the process.
  if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 sends nothing and only tests for the process; ESRCH alone counts as gone.
    if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace platform
