#include "app/logs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "app/config_dir.hpp"

namespace main {
namespace {

namespace fs = std::filesystem;

// A log file kept open between lines: opening and closing it for every line cost more than
// the line. It is opened again when the configuration folder moves or the file was deleted.
struct OpenLog {
  std::mutex mu;
  fs::path path;
  int fd = -1;

  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool current(const fs::path& p) const {
    struct stat st {};
    return fd >= 0 && path == p && ::fstat(fd, &st) == 0 && st.st_nlink > 0;
  }
};

void append_line(OpenLog& log, const char* name, std::string_view text) {
  auto path = app_settings::config_dir() / name;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  // One O_APPEND write per line keeps other processes' lines whole (and is on the file at
  // once); the lock keeps this process's threads from splitting a line should the write
  // come back short.
  std::lock_guard lock(log.mu);
  if (!log.current(path)) {
    log.close_file();
    log.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log.fd < 0) return;  // the folder may not exist yet: the next line tries again
    log.path = std::move(path);
  }
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(log.fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log.close_file();  // opened afresh with the next line
      return;
    }
    left.remove_prefix(size_t(n));
  }
}

void write_stdout(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed pipe or no console: the echo is lost, the file line is not
    s.remove_prefix(size_t(n));
  }
}

}  // namespace

// Never destroyed: threads may still log while the process ends.
void capture_log(std::string_view text) {
  static OpenLog& log = *new OpenLog;
  append_line(log, "capture.log", text);
}

void debug_log(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_stdout(line);
  static OpenLog& log = *new OpenLog;
  append_line(log, "debug.log", text);
}

}  // namespace main
