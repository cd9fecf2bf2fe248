// `ondara --install`: the program copied into its machine-wide folder, menu and
// desktop entries, the uninstall entry, the link handler and, on request, the
// service, every step reported in install.log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/logs.hpp"

namespace setup {

struct InstallOptions {
  // Limit for the `--install-service` run and for the service to reach RUNNING.
  std::chrono::milliseconds service_command_limit{std::chrono::seconds(60)};
  std::chrono::milliseconds running_limit{std::chrono::seconds(20)};
  // The tunnel program's block (writing it out, its service): absent in this build.
  std::function<void(InstallLog&)> tunnel_block;
};

void install(bool with_service, InstallLog& log, const InstallOptions& options = {});

}  // namespace setup

namespace cli_tools {

// The whole command; returns its exit code (0, 1, 2 or 3).
int install(const std::vector<std::string>& args);

}  // namespace cli_tools
