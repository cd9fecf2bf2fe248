// The own media of the pre-join screen: device lists, preview camera, level
// meter, background effect on the preview, and the preview texture.
#pragma once

#include "meet/ui/meet_screen.hpp"

namespace app_meet {

inline constexpr std::chrono::milliseconds kPlainPreviewInterval{80};

// Copies the device lists once the enumeration has filled the slot.
void take_device_lists(MeetScreen& s);
// The preview and devices step of one pre-join frame; steps 1 to 6 only when
// devices are allowed, the texture always.
void preview_step(app_core::App& app, MeetScreen& s, Instant now, bool devices_allowed);
// The texture "meeteigen" for the preview, uploaded only for a new generation.
void refresh_preview_texture(MeetScreen& s);

// The name at 1-based `choice` of `list`, none for 0 or beyond the list.
std::optional<std::string> chosen_name(const std::vector<std::string>& list, uint64_t choice);

}  // namespace app_meet
