// `ondara --meetfernsteuer` (the controlled PC) and `ondara --meetfernsteuern` (the
// controller): in-meeting control between two processes, scripted on standard input.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_meet {

const char* control_host_usage();
const char* control_viewer_usage();
// `position` is the index of the option in `args`; 0 after an orderly end.
int control_host(size_t position, const std::vector<std::string>& args);
int control_viewer(size_t position, const std::vector<std::string>& args);

}  // namespace cli_meet
