// `ondara --meetton` and `ondara --meetempfang`: join a meeting with the WebRTC transport.
// The first sends the test tone and x264 test pictures on camera and screen and prints
// the transport's statistics; the second prints what arrives: statistics, voice level and
// tone, and pictures per track with their sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "meet/rtc/types.hpp"

namespace cli_meet {

struct MediaSession;

const char* sound_test_usage();
const char* receive_test_usage();

// `position` is the index of the option in `args`. 0 when media went as the test wants.
int sound_test(size_t position, const std::vector<std::string>& args);
int receive_test(size_t position, const std::vector<std::string>& args);

// The loop of the meeting tests that carry media: for `seconds` (until the transport
// ends or the meeting is left) the transport's events go to `on_media`, then `each_round`
// runs; once a second `stats_line` of the statistics is printed, and once more at the end.
// The last statistics.
meetrtc::RtcStats run_media_loop(MediaSession& s, double seconds,
                                 const std::function<void(const meetrtc::RtcEvent&)>& on_media,
                                 const std::function<void()>& each_round,
                                 const std::function<std::string(const meetrtc::RtcStats&)>& stats_line);

// A time stamp drawn into an NV12 test picture of at least 320 x 32 pixels: 32 bits of
// `value` and 8 check bits as 16 x 16 blocks of black and white, 20 to a row from the top
// left. `read_stamp` reads it back from the decoded RGBA picture; none when the picture is
// too small or the check bits disagree.
void stamp_picture(std::vector<uint8_t>& nv12, uint32_t width, uint32_t height, uint32_t value);
std::optional<uint32_t> read_stamp(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// The frequency of a tone from its zero crossings; 0 for fewer than two.
double tone_frequency(const std::vector<int16_t>& samples, double rate = 48000);

}  // namespace cli_meet
