/*
 * Follows the count of gateway refusals: apply turns each change of it into an updated or deleted
 * gateway-auth.json and, when the threshold is reached or a run that reached it ends, an audit
 * event name.
 */
#include "tunnel/config/gateway_auth.hpp"

#include "base/files.hpp"

namespace gateway_auth {

std::string line(uint32_t count, uint64_t first_ts, uint64_t last_ts) {
  return "{\"consecutive\":" + std::to_string(count) + ",\"first_ts\":" + std::to_string(first_ts) +
         ",\"last_ts\":" + std::to_string(last_ts) + ",\"v\":1}";
}

Status write(const std::filesystem::path& dir, uint32_t count, uint64_t first_ts, uint64_t last_ts) {
  // Written beside the target and renamed over it, so a reader does not meet a half-written file.
  std::filesystem::path tmp = dir / "gateway-auth.json.tmp";
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return base::fail(tmp.string() + ": cannot be created");
    std::string l = line(count, first_ts, last_ts);
    bool ok = std::fwrite(l.data(), 1, l.size(), f) == l.size();
    // fclose runs even after a short write, and its result counts because buffered data may fail
    // only then.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) return base::fail(tmp.string() + ": write failed");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, dir / "gateway-auth.json", ec);
  if (ec) return base::fail((dir / "gateway-auth.json").string() + ": " + ec.message());
  return base::ok();
}

void clear(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(dir / "gateway-auth.json", ec);
  std::filesystem::remove(dir / "gateway-auth.json.tmp", ec);
}

std::optional<std::string> Tracker::apply(const std::filesystem::path& dir, uint32_t prev, uint32_t cur,
                                          uint64_t now) {
  if (cur == prev) return std::nullopt;
  if (cur == 0) {
    clear(dir);
    first_ts = 0;
    if (prev >= kThreshold) return "gateway_auth_ok";
    return std::nullopt;
  }
  // Set when a run of refusals starts and kept until it ends.
  if (prev == 0 || first_ts == 0) first_ts = now;
  (void)write(dir, cur, first_ts, now);  // the events stay right even when the file cannot be written
  // Counts going 2, 3, 4 give this event once, at the step from 2 to 3; a later drop to 0 gives
  // gateway_auth_ok.
  if (cur >= kThreshold && prev < kThreshold) return "gateway_auth_rejected";
  return std::nullopt;
}

}  // namespace gateway_auth
