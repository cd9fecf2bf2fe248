// The service's update thread: tunnel self-heal, requests from the window
// (update-now.flag), checks every 30 minutes, the tunnel and the program update,
// and the restart of every part of the program after a program update.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "update/release_feed.hpp"
#include "update/tunnel_program.hpp"
#include "update/tunnel_self_heal.hpp"

namespace update {

struct ServiceUpdateWorld {
  base::Clock* clock = nullptr;
  std::function<Result<std::string>()> fetch_feed;
  std::function<Result<std::string>(const std::string& url)> download_tunnel;
  std::function<setup_service::TunnelInstallOutcome()> install_tunnel_inactive;
  std::function<std::filesystem::path()> tunnel_program;
  std::function<Result<bool>(std::string_view bytes, const std::filesystem::path& program)> replace_tunnel;
  std::function<bool()> auto_update_enabled;
  // A remote session ran within the last 30 s (state.json): a periodic update waits.
  std::function<bool()> live_session;
  std::function<Result<std::filesystem::path>(const ReleaseInfo&)> download;
  std::function<Status(const ReleaseInfo&, const std::filesystem::path&)> recheck;
  std::function<Result<std::filesystem::path>()> program;
  std::function<std::vector<std::string>(const std::filesystem::path& folder)> stop_folder_processes;
  std::function<Status(const std::filesystem::path& package, const std::filesystem::path& program)> replace;
  std::function<void(const std::filesystem::path&)> remove;
  // The shell words that start the program's own service once.
  std::function<std::string()> service_start_line;
  std::function<Status(const std::string& command)> start_restart_command;
  std::function<void()> end_other_processes;
  std::function<void()> request_stop;
  std::function<void(const std::string&)> log;
  SelfHealWorld heal;
};

// The detached shell line that starts the service again three times (after 3, 8 and 18 s).
std::string restart_command(std::string_view service_start);
// gui-laeuft.flag's text: the window wrote it less than 91 s ago.
bool window_alive(std::string_view text, int64_t now);

// The tunnel part of a check: a result text or the reason it was not applied.
Result<std::string> tunnel_update(std::string_view feed_body, const ServiceUpdateWorld& world);
// One check; true when it set the restart in motion.
bool service_check(bool manual, const ServiceUpdateWorld& world);
// One turn; true once the loop is to end.
bool service_update_turn(base::Clock::time_point& next_check, SelfHealState& heal, const ServiceUpdateWorld& world);
// The thread's body; returns after a successful program update.
void service_update_loop(const ServiceUpdateWorld& world);

}  // namespace update
