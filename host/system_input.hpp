// The input backend over the platform's injection layer.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "host/input_backend.hpp"

namespace hostside {

// The system's input facility on the current display.
Result<std::unique_ptr<InputBackend>> open_system_input();

}  // namespace hostside
