// The pre-join screen: a card with the meeting's title and room, the live
// preview with a level bar and two round toggles, the background choice, the
// name field, the device pickers and the join and back buttons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/theme_widgets.hpp"

namespace meetwindow {

// The caller's pre-join record; the screen edits the name, the background and
// the device choices, and only reads the rest.
struct PreJoin {
  BgChoice background;
  std::string room;
  std::string title;
  std::string name;
  std::vector<std::string> microphones;
  std::vector<std::string> cameras;
  std::string status;
  std::vector<BgListEntry> backgrounds;  // the chooser's catalogue
  MeetPictures thumbnails;               // its pictures (backgrounds by name)
  uint64_t microphone_choice = 0;
  uint64_t camera_choice = 0;
  float level = 0;
  bool microphone_on = false;
  bool camera_on = false;
  bool devices_listed = false;
  bool connecting = false;
};

enum PreJoinResult : uint8_t { kJoin = 0, kBack = 1, kToggleMic = 2, kToggleCamera = 3, kNothing = 255 };

// "{title} · Meeting {room}", or "Meeting {room}" with a blank title.
std::string prejoin_title_line(std::string_view title, std::string_view room);

// Draws the screen over the whole window; the last press drawn wins.
uint8_t prejoin_screen(const RepaintFn& repaint, PreJoin& prejoin, const TextureRef& preview);

}  // namespace meetwindow
