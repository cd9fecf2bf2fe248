// The viewer's connect loop, then a fixed input script.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace app_core {
struct HostState;
}

namespace selftest {

// --inputtest ID PASSWORD: the viewer's connect loop, then a fixed input script.
int input_test(std::shared_ptr<app_core::HostState> shared, const std::vector<std::string>& args, size_t position);

}  // namespace selftest
