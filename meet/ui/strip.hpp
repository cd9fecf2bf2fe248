// The information strip at the left of the meeting toolbar: camera mark,
// stop-sharing button, product name, title and room, invitation, echo warning,
// host mark, connection path, end-to-end state and the extra status. Every
// element after the camera mark is shown only when it fits in the width left.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meet/ui/meet_types.hpp"
#include "meet/ui/text_measure.hpp"
#include "meet/ui/theme.hpp"

namespace meetwindow {

enum class StripElement : uint8_t { CameraMark, StopShare, Product, TitleRoom, Invitation, Echo, Host, Path, E2e, Extra };

// What the strip reads of the meeting window's input and state.
struct StripFacts {
  bool sharing = false;
  std::string title;
  std::string room;
  bool echo_due = false;
  bool host = false;
  std::string path_text;
  Tone path_tone = Tone::Plain;
  bool e2e = false;
  std::string extra;
};

struct StripPlaced {
  StripElement kind;
  float x = 0;  // from the strip's left edge
  float width = 0;
};

// Space the strip leaves between two elements.
inline constexpr float kStripGap = 8.0f;

// Whether the echo pill is due: the big notice was dismissed and the engine fell back to
// a canceller of its own (`echo_fallback`).
bool echo_pill_due(bool notice_dismissed, const std::optional<EchoStatus>& echo);

// The title line: "{title} · {room}" with the trimmed title, or the room alone.
std::string title_room_text(std::string_view title, std::string_view room);
// The label of the stop-sharing button.
std::string stop_share_label();
// The text an element shows (empty for the camera mark).
std::string strip_text(StripElement kind, const StripFacts& facts);

// The elements drawn in a strip of `width`, left to right, with their places.
std::vector<StripPlaced> info_strip_layout(float width, const StripFacts& facts, const TextMeasure& fonts);

// The facts of one frame's input and window state.
StripFacts strip_facts(const MeetView& input, const MeetWindowState& window);

// Draws the strip into an area of `width` x 30 at the layout's cursor.
void info_strip(float width, const MeetView& input, MeetWindowState& window, const MeetTheme& theme,
                MeetActions& actions);

// Text with ASCII white space removed at both ends.
std::string_view trim_space(std::string_view text);

}  // namespace meetwindow
