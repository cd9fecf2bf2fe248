// Starting and stopping the meeting's screen share on the running meeting: the
// capture thread, the share encoder, the announcements, the red frame and the
// sharing chip; a stop also withdraws the control grants nobody uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "meet/media/share_capture.hpp"
#include "meet/running.hpp"

namespace meetschirm {

inline constexpr uint32_t kShareFps = 20, kShareBitrate = 1'500'000;

void start_share(meetui::MeetRuntime& rt, bool on, SourceKind kind, uint64_t target);
// The text to show when a share asked for from the screen did not start; none otherwise.
std::optional<std::string> share_refused_notice(meetui::MeetRuntime& rt, bool on, SourceKind kind, uint64_t target);
// Applies a region of the shared picture to the running capture.
void set_crop(meetui::MeetRuntime& rt, const CropRect& crop);

}  // namespace meetschirm
