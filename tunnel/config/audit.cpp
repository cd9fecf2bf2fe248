#include "tunnel/config/audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/json.hpp"
#include "tunnel/config/config.hpp"

namespace audit {
namespace {
std::mutex lock;
}

uint64_t now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

std::string line(std::string_view event, const nlohmann::json& detail) {
  nlohmann::json j;  // sorted keys: detail, event, ts, v
  j["detail"] = detail;
  j["event"] = std::string(event);
  j["ts"] = now();
  j["v"] = std::string(kVersion);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void log(std::string_view event, nlohmann::json detail) {
  namespace fs = std::filesystem;
  std::lock_guard lk(lock);
  fs::path dir = config::data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  fs::path file = dir / "audit.log";
  auto size = fs::file_size(file, ec);
  if (!ec && size > kRotateAbove) fs::rename(file, dir / "audit.1.log", ec);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return;
  // The service's account and root both append: a log one of them made stays writable for the other
  // (the folder gives it the service's group).
  struct stat sb{};
  if (::fstat(fd, &sb) == 0 && sb.st_uid == ::geteuid() && (sb.st_mode & 0777) != 0660) (void)::fchmod(fd, 0660);
  std::string l = line(event, detail) + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

}  // namespace audit
