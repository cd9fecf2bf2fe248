// The GPU scaler's state line (its header cannot sit beside the capturer's).
#pragma once

#include <string>

namespace cli_tools {

std::string gpu_scaler_state();

}  // namespace cli_tools
