// A newer signed build.
#pragma once

#include "diag/cli_tools.hpp"

namespace cli_tools {

// --update [--dry]: a newer signed build, installed unless --dry.
int self_update(const Args& args);

}  // namespace cli_tools
