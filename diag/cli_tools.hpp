// The command line's diagnostics: each runs on the real subsystem, prints its lines
// and returns the exit code. A test that checks something returns 1 after its lines
// when that did not work; the reports go into the configuration folder. Each has the
// header of its file (cli_audio.hpp, cli_capture.hpp, …); this one holds what they share.
#pragma once

#include <string>
#include <vector>

namespace cli_tools {

using Args = std::vector<std::string>;

}  // namespace cli_tools

