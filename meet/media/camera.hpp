// The own picture of a participant: the camera through the pipeline thread
// "cam-pipe", or with the camera off an avatar picture, and the video mute state
// the other participants are told once the camera track is announced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "meet/running.hpp"

namespace meetui {

struct VideoPreset {
  uint32_t width = 0, height = 0, fps = 0, bitrate = 0;
  bool operator==(const VideoPreset&) const = default;
};
inline constexpr VideoPreset kAvatarVideo{640, 360, 20, 400'000};

// Quality 0 low, 1 medium, 2 high (higher values count as high).
VideoPreset video_preset(uint8_t quality);
std::string_view quality_display_name(uint8_t quality);

void start_camera(MeetRuntime& rt, bool on, bool announce);
void restart_camera(MeetRuntime& rt, std::string_view reason);
void set_camera_off(MeetRuntime& rt, bool avatar);

}  // namespace meetui
