// Installing and removing the service `Ondara`, and the questions the rest of
// the program asks about it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/service_table.hpp"
#include "service/run_as_admin.hpp"

namespace service {

// The service's definition as installation writes it (the running program).
platform::services::ServiceDefinition service_definition();
// The variables of this process that follow into the service (test roots, settings).
std::vector<std::string> carried_environment();

Status install_service();
Status uninstall_service();
bool is_installed();
bool is_running();
bool token_is_elevated();
bool file_exists_in(const std::filesystem::path& folder, std::string_view name);
// The unit that starts the service at boot where systemd runs.
std::filesystem::path boot_unit_path();

// `--install-service` / `--uninstall-service`: 0, or the error on standard error and 1.
int run_install_service_command();
int run_uninstall_service_command();

}  // namespace service
