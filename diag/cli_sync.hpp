// One device sync of the signed-in account.
#pragma once

#include <memory>

namespace app_core {
struct HostState;
}

namespace cli_tools {

// --synctest: one device sync of the signed-in account; 1 when it failed.
int sync_test(std::shared_ptr<app_core::HostState> shared);

}  // namespace cli_tools
