// Sample meetings for looking at and photographing the meeting window without
// a meeting: a complete input, the scene's title and its window state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "meet/ui/meet_types.hpp"

namespace meetwindow {

struct DemoRecord {
  MeetView input;
  std::string_view title;
  MeetWindowState view;
};

// Six fictitious people, one per position 0 to 5.
const std::array<std::string_view, 6>& demo_names();

// Fills the record for a scene; numbers 13 and above give scene 7. Never fails.
void demo_scene(DemoRecord& out, uint32_t scene);

// The sample input for n participants (1 to 6; other counts are held to that range).
void demo_room(MeetView& out, const std::array<std::string_view, 6>& names, size_t n, bool shared, bool guest);

// i18n::tr(key) with its first "{}" replaced by the argument.
std::string label_tr(std::string_view key, std::string_view argument);

}  // namespace meetwindow
