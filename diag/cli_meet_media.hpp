// The command-line meeting tests that send real media: --meetmik (microphone),
// --meetbild (camera) and --meetalles (microphone, camera and screen).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_meet {

// `position` is the index of the option in `args`; 0 when every medium went out.
int mic_test(size_t position, const std::vector<std::string>& args);
int picture_test(size_t position, const std::vector<std::string>& args);
int all_test(size_t position, const std::vector<std::string>& args);

}  // namespace cli_meet
