#include "app/logs.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "app/config_dir.hpp"
#include "base/files.hpp"

namespace main {
namespace {

void append_line(const char* name, std::string_view text) {
  auto path = app_settings::config_dir() / name;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  // One O_APPEND write per line keeps other processes' lines whole; the lock keeps this
  // process's threads from splitting a line should the write come back short.
  static std::mutex m;
  std::lock_guard lock(m);
  (void)base::append_file(path, line);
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

void capture_log(std::string_view text) { append_line("capture.log", text); }

void debug_log(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_stdout(line);
  append_line("debug.log", text);
}

}  // namespace main
