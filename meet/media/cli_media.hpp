// `ondara --meetschirm` and `ondara --meetkamera`: the meeting's screen share and
// own camera video run on their own, without a meeting, printing what they produce.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_meet {

const char* screen_test_usage();
const char* camera_test_usage();
// `position` is the index of the option in `args`; 0 when pictures were encoded.
int screen_test(size_t position, const std::vector<std::string>& args);
int camera_test(size_t position, const std::vector<std::string>& args);

}  // namespace cli_meet
