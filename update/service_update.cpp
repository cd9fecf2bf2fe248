/*
 * Runs the service's update cycle. Each turn looks for a window request or a due periodic check
 * and passes it to service_check, which fetches the feed once and uses it for the tunnel and then
 * for the program. program_update replaces the program, writes the result and reopen markers,
 * starts the detached restart command while this process still lives, and then asks the service to
 * stop. Its true travels up through service_check and service_update_turn and ends the loop.
 */
#include "update/service_update.hpp"

#include <charconv>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "update/download.hpp"
#include "update/markers.hpp"
#include "update/replace_file.hpp"
#include "update/updating_flag.hpp"
#include "update/window_install.hpp"

namespace update {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int64_t unix_now(const base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.wall_now().time_since_epoch()).count();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// False leaves the service running, whether nothing was due or a step failed. A manual request
// skips the automatic-update switch and the live-session wait, but not the signature and version
// checks.
bool program_update(std::string_view body, bool manual, const ServiceUpdateWorld& w) {
  auto info = parse_release(body);
  if (!info || info->url.empty() || !is_newer(info->version)) return false;
  if (!manual && !w.auto_update_enabled()) return false;
  // Ending the agent would cut a live remote session; a periodic update waits for the next check.
  if (!manual && w.live_session()) {
    w.log("Update " + info->version + " wartet - eine Fernsitzung laeuft");
    return false;
  }
  w.log("Update " + info->version + " gefunden");
  const fs::path flag = updating_flag();
  (void)base::write_file_atomic(flag, "1");
  // The same text goes to the log and to the result file the window polls. The updating flag is
  // removed here, while a successful update leaves it in place.
  auto fail = [&](const std::string& why) {
    const std::string text = "Update fehlgeschlagen: " + why;
    w.log(text);
    (void)write_result(text, *w.clock);
    remove_quietly(flag);
    return false;
  };
  auto package = w.download(*info);
  if (!package) return fail(package.error().text());
  auto program = w.program();
  if (!program) return fail(program.error().text());
  if (!program->parent_path().empty()) {
    auto ended = w.stop_folder_processes(program->parent_path());
    if (!ended.empty()) w.log("vor dem Update beendet: " + join(ended, ", "));
  }
  // The stored file could have changed since it was checked.
  if (auto again = w.recheck(*info, *package); !again) {
    w.remove(*package);
    return fail(again.error().text());
  }
  if (auto st = w.replace(*package, *program); !st) {
    w.remove(*package);
    return fail(st.error().text());
  }
  w.log("Update eingespielt - alle Teile starten neu");
  (void)write_result("ok " + info->version, *w.clock);
  // The window may already have been ended with the folder's processes, so its marker, not a
  // running process, tells that it was open.
  if (auto alive = ui_alive_flag()) {
    auto text = base::read_file(*alive, 4096);
    if (text && window_alive(*text, unix_now(*w.clock))) {
      if (auto reopen = ui_reopen_flag()) (void)base::write_file_atomic(*reopen, unix_now_text(*w.clock));
      w.log("Oberflaeche war offen - wird neu geoeffnet");
    }
  }
  (void)w.start_restart_command(restart_command(w.service_start_line()));
  w.end_other_processes();
  w.request_stop();
  return true;
}

}  // namespace

std::string restart_command(std::string_view start) {
  std::string out;
  // The waits add up, 3, 3 + 5 = 8, 8 + 10 = 18 s, plus the time the starts take; a semicolon lets
  // the next start run even when one fails.
  for (int wait : {3, 5, 10}) {
    if (!out.empty()) out += std::string(42, ' ');
    out += "sleep " + std::to_string(wait) + "; " + std::string(start) + " >/dev/null 2>&1;";
  }
  return out;
}

bool window_alive(std::string_view text, int64_t now) {
  auto t = base::trim(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  uint64_t written = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), written);
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (now < 0) return true;
  uint64_t n = uint64_t(now);
  // A time in the future counts as age 0. Written at 1000, the marker holds at 1090 (age 90) and
  // not at 1091.
  uint64_t age = n > written ? n - written : 0;
  return age < 91;
}

Result<std::string> tunnel_update(std::string_view body, const ServiceUpdateWorld& w) {
  auto feed = nlohmann::json::parse(body, nullptr, false);
  if (feed.is_discarded()) return base::fail("feed is not valid JSON");
  const fs::path program = w.tunnel_program();
  auto current_bytes = base::read_file(program, 512u << 20);
  if (!current_bytes) return std::string("tunnel not installed - nothing to do");
  // The installed file's own hash stands for its version, so a program changed on disk is replaced
  // even when the release is unchanged.
  const std::string current = sha256_hex(*current_bytes);
  auto release = tunnel_release_from_feed(feed);
  if (!release) return std::string("feed has no tunnel");
  if (release->version.empty() || release->sha256.size() != 64 || release->size == 0)
    return base::fail("incomplete tunnel release in feed");
  if (auto st = verify_tunnel_release(*release); !st) return std::unexpected(st.error());
  if (base::ascii_iequal(current, release->sha256)) return std::string("tunnel unchanged - not touched");
  auto bytes = w.download_tunnel(release->url);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto st = setup_service::check_tunnel_package(*release, *bytes); !st) return std::unexpected(st.error());
  auto restarted = w.replace_tunnel(*bytes, program);
  if (!restarted) return std::unexpected(restarted.error());
  return "tunnel " + release->version + " installed" +
         (*restarted ? ", OndaraTunnel restarted" : " (service was not running, not started)");
}

// install_tunnel_inactive runs even when the feed could not be fetched, and a failed tunnel update
// does not hold back the program. The program goes last because its success stops the service.
bool service_check(bool manual, const ServiceUpdateWorld& w) {
  auto body = w.fetch_feed();
  auto outcome = w.install_tunnel_inactive();
  using Kind = setup_service::TunnelInstallOutcome::Kind;
  if (outcome.kind == Kind::Installed) w.log(outcome.text);
  if (outcome.kind == Kind::Failed) w.log("warning: tunnel not installed: " + outcome.text);
  if (!body) return false;
  if (manual || w.auto_update_enabled()) {
    auto t = tunnel_update(*body, w);
    if (!t) w.log("Tunnel-Update nicht eingespielt: " + t.error().text());
    else if (t->find("installed") != std::string::npos) w.log(*t);
  }
  return program_update(*body, manual, w);
}

bool service_update_turn(base::Clock::time_point& next_check, SelfHealState& heal, const ServiceUpdateWorld& w) {
  if (!tunnel_cleanup_active.load()) tunnel_self_heal(heal, w.heal);
  std::optional<bool> manual;
  if (auto flag = update_now_flag()) {
    std::error_code ec;
    if (fs::exists(*flag, ec)) {
      // Removed before the check, so one request gives one check and a request made meanwhile
      // stays for the next turn.
      fs::remove(*flag, ec);
      manual = true;
    }
  }
  if (!manual && w.clock->now() >= next_check) manual = false;
  if (!manual) {
    w.clock->sleep_for(10s);
    return false;
  }
  const auto started = w.clock->now();
  if (service_check(*manual, w)) return true;
  // Counted from the check's start, and a manual check moves it too: started at 100 and done at
  // 160, the next is due at 1900.
  next_check = started + 1800s;
  w.clock->sleep_for(10s);
  return false;
}

void service_update_loop(const ServiceUpdateWorld& w) {
  // Starting at the current time makes the first turn check at once.
  auto next_check = w.clock->now();
  SelfHealState heal;
  while (!service_update_turn(next_check, heal, w)) {
  }
}

}  // namespace update
