// --meetsteuer: in-meeting control between a controlled PC and a controller, both
// started from this program, checked on this display.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_meet {

// `position` is the index of the option in `args`; 0 when every step worked.
int control_test(size_t position, const std::vector<std::string>& args);

}  // namespace cli_meet
