/*
 * Reads and writes the small files in the tunnel's data folder and turns failures into false,
 * nullopt or an empty string. Nothing is kept between calls: each function is handed the folder,
 * path or text, and those that need the present time also take the clock. The ages of the key and
 * of a running enrolment come from file modification times, the age of the published ID from a
 * timestamp inside the JSON.
 */
#include "update/tunnel_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "update/download.hpp"
#include "update/release_feed.hpp"
#include "update/replace_file.hpp"
#include "update/tunnel_program.hpp"

namespace setup_service {

namespace {

// A wall clock before 1970 counts as 0, so the audit line never carries a negative time.
int64_t unix_now(const base::Clock& c) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(c.wall_now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Last-write time in Unix seconds; none when unreadable.
std::optional<int64_t> write_time(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return int64_t(st.st_mtim.tv_sec);
}

}  // namespace

std::optional<std::string> device_pin(const fs::path& dir) {
  auto text = base::read_file(dir / "device.crt", 1u << 20);
  if (!text) return std::nullopt;
  return pin_of_certificate(*text);
}

bool write_wake_flag(const fs::path& dir) {
  // O_NOFOLLOW makes the open fail when wake.flag is a symbolic link, so O_TRUNC cannot empty the
  // link's target.
  int fd = ::open((dir / "wake.flag").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<GatewayAuthRecord> parse_gateway_auth(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  auto j = nlohmann::json::parse(base::strip_boms(text), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_integer() || *v != 1) return std::nullopt;
  GatewayAuthRecord r;
  for (auto [key, field] : {std::pair{"consecutive", &r.consecutive}, {"first_ts", &r.first_ts}, {"last_ts", &r.last_ts}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so values above INT64_MAX survive; a
    // negative one makes the whole record unreadable.
    if (it->is_number_unsigned()) *field = it->get<uint64_t>();
    else if (it->get<int64_t>() >= 0) *field = uint64_t(it->get<int64_t>());
    else return std::nullopt;
  }
  return r;
}

std::optional<GatewayAuthRecord> read_gateway_auth(const fs::path& dir) {
  auto text = base::read_file(dir / "gateway-auth.json", 64 * 1024);
  if (!text) return std::nullopt;
  return parse_gateway_auth(*text);
}

bool device_key_since(const fs::path& dir, uint64_t t) {
  if (!tunnel_enrolled(dir)) return false;
  auto w = write_time(dir / "device.key");
  // The slack of 2 s is added to the write time: for t = 1000 a key written at 998 counts, one
  // written at 997 does not.
  return w && *w >= 0 && uint64_t(*w) + 2 >= t;
}

bool enrol_running(const fs::path& dir, const base::Clock& clock) {
  auto w = write_time(dir / "enrol-request.json");
  if (!w) return false;
  int64_t age = unix_now(clock) - *w;
  // A file dated in the future gives a negative age and does not count as running; 899 s still
  // counts, 900 s no longer.
  return age >= 0 && age < 900;
}

bool take_tunnel_check_flag(const fs::path& flag, const std::function<void(const std::string&)>& log) {
  struct stat st{};
  // lstat looks at the flag itself, so a link whose target is gone still counts as a trigger.
  if (::lstat(flag.c_str(), &st) != 0) return false;
  std::error_code ec;
  if (fs::remove(flag, ec) && !ec) return true;
  // remove gives false without an error when the file vanished after lstat; the I/O error stands
  // in so that the log line has a reason.
  if (!ec) ec = std::make_error_code(std::errc::io_error);
  if (log)
    log("WARN  tunnel: trigger file " + flag.string() + " not removable: " +
        update::os_error_text(ec.value()) + " - ignored");
  return false;
}

std::string published_pc_id(std::string_view state_json, const base::Clock& clock) {
  if (!base::is_valid_utf8(state_json)) return {};
  auto j = nlohmann::json::parse(state_json, nullptr, false);
  if (!j.is_object()) return {};
  uint64_t at = 0;
  if (auto it = j.find("at"); it != j.end() && it->is_number_integer()) {
    if (it->is_number_unsigned()) at = it->get<uint64_t>();
    else if (it->get<int64_t>() >= 0) at = uint64_t(it->get<int64_t>());
  }
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // A state with at = 1000 is accepted up to 1120 and dropped from 1121 on. A missing or negative
  // `at` stays 0 and so is outdated under a present-day clock. The UINT64_MAX test comes first so
  // that at + 120 cannot wrap.
  if (wall >= 0 && at < UINT64_MAX - 120 && uint64_t(wall) > at + 120) return {};
  auto id = j.find("id");
  if (id == j.end()) return {};
  if (id->is_string()) return std::string(base::trim(id->get<std::string>()));
  if (id->is_number_unsigned()) return std::to_string(id->get<uint64_t>());
  if (id->is_number_integer()) return std::to_string(id->get<int64_t>());
  return {};
}

std::string audit_line(std::string_view event, const nlohmann::json& detail, const base::Clock& clock) {
  // Written by hand to keep the key order the tunnel program writes.
  nlohmann::json ev = std::string(event), v = "ondara " + std::string(update::kBuildVersion);
  return "{\"detail\":" + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"event\":" + ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         ",\"ts\":" + std::to_string(unix_now(clock)) + ",\"v\":" + v.dump() + "}\n";
}

void audit(const fs::path& dir, std::string_view event, const nlohmann::json& detail, const base::Clock& clock) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  int fd = ::open((dir / "audit.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  // The line goes out in one write on an O_APPEND descriptor, so it lands at the file's current
  // end even if another process has added lines since the open.
  const std::string line = audit_line(event, detail, clock);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace setup_service
