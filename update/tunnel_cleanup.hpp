// Taking this PC's tunnel enrolment back: the enrolment files go, the tunnel
// service is set to demand start and stopped; its program and registration stay.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "update/tunnel_program.hpp"

namespace setup_service {

// The names deleted, each once; an error only when config.json or device.key stayed.
Result<std::vector<std::string>> unenrol_tunnel(const fs::path& data_dir, const ServiceControl& sc,
                                                const std::function<void(const std::string&)>& service_log,
                                                const std::function<void(const std::string&)>& install_log);

}  // namespace setup_service
