// `ondara --meetton` and `ondara --meetempfang`: join a meeting with the WebRTC transport.
// The first sends the test tone and x264 test pictures on camera and screen and prints
// the transport's statistics; the second prints what arrives: statistics, voice level and
// tone, and pictures per track with their sender.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cli_meet {

const char* sound_test_usage();
const char* receive_test_usage();

// `position` is the index of the option in `args`. 0 when media went as the test wants.
int sound_test(size_t position, const std::vector<std::string>& args);
int receive_test(size_t position, const std::vector<std::string>& args);

// The frequency of a tone from its zero crossings; 0 for fewer than two.
double tone_frequency(const std::vector<int16_t>& samples, double rate = 48000);

}  // namespace cli_meet
