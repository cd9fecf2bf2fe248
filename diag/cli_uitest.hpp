// The main window with demo data through every page.
#pragma once

#include <memory>

namespace app_core {
struct HostState;
}

namespace cli_tools {

// --uitest: the main window with demo data through every page; 1 when a page was not drawn.
int ui_test(std::shared_ptr<app_core::HostState> shared);

}  // namespace cli_tools
