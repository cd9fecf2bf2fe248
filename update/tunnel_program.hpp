// The tunnel program as ondara manages it: where it and its data live, whether the
// PC is enrolled, the state of its service, running its commands, writing it out,
// replacing it and removing its enrolment files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "security/tunnel_release.hpp"

namespace setup_service {

namespace fs = std::filesystem;

inline constexpr std::string_view kTunnelService = "OndaraTunnel";
inline constexpr auto kTunnelCommandLimit = std::chrono::seconds(120);

struct SvcState {
  bool auto_start = false;  // start type automatic
  bool running = false;     // start pending or running
  bool operator==(const SvcState&) const = default;
};
// "SvcState { auto: true, running: false }"; the optional form "None" or "Some(...)".
std::string debug_text(const SvcState& s);
std::string debug_text(const std::optional<SvcState>& s);

struct TunnelRun {
  std::optional<int> exit_code;
  std::string output;  // standard output, then standard error
};

struct TunnelInstallOutcome {
  enum class Kind { AlreadyInstalled, Installed, Failed } kind = Kind::Failed;
  std::string text;  // the installed text or the error
};

fs::path tunnel_install_dir();
fs::path tunnel_exe_path();
fs::path tunnel_data_dir();
// config.json and device.key both there as plain files.
bool tunnel_enrolled(const fs::path& folder);

// The service manager as the tunnel code uses it; tests replace it.
struct ServiceControl {
  std::function<std::optional<SvcState>()> state;  // none: not registered or not readable
  std::function<bool()> running;
  std::function<void()> stop;
  std::function<Status()> start;  // an error text when the start could not be asked for at all
  std::function<Status()> set_demand_start;
  std::function<void(std::chrono::milliseconds)> sleep;
};
ServiceControl real_service_control();

std::optional<SvcState> tunnel_service_state();
bool tunnel_service_running();

// Runs the program; killed and reported after `limit`.
Result<TunnelRun> run_tunnel_command(const fs::path& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit = kTunnelCommandLimit);
// The lines, trimmed and without empty ones, joined with " | ".
std::string output_summary(std::string_view text);
// "Some(N)" or "None".
std::string exit_code_text(std::optional<int> code);
Result<std::string> activate_tunnel(const fs::path& program);
Status install_tunnel_service(const fs::path& program);

// Writes the carried program out when it is missing and registers its service at demand start.
TunnelInstallOutcome install_tunnel_inactive(std::span<const unsigned char> image, const fs::path& program,
                                             const std::function<bool()>& service_registered,
                                             const std::function<Status(const fs::path&)>& register_service);
TunnelInstallOutcome install_tunnel_inactive();

Status check_tunnel_package(const update::TunnelRelease& release, std::string_view bytes);
// True when the service ran and was started again.
Result<bool> replace_tunnel_exe(std::string_view bytes, const fs::path& program, const ServiceControl& sc);
Result<bool> replace_tunnel_exe(std::string_view bytes, const fs::path& program);

// Deletes the enrolment files; each deleted name joins `deleted` once; other failures are logged.
void delete_tunnel_files(const fs::path& folder, std::vector<std::string>& deleted,
                         const std::function<void(const std::string&)>& log);

base::Error sc_config_error(std::string_view io_error);

}  // namespace setup_service
