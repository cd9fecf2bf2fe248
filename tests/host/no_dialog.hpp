// No dialog process in the host's authentication suites: the main window's request
// window answers. A fixture member initialised with it installs that before the case.
#pragma once

#include <string>

#include "base/result.hpp"
#include "host/confirm_hooks.hpp"

namespace hosttest {

inline bool without_dialog_process() {
  authguard::confirm_hooks().start_dialog = [](const std::string&, const std::string&) -> Result<int> {
    return base::fail("no dialog in tests");
  };
  return true;
}

}  // namespace hosttest
