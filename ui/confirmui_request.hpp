// The connection request panel and the pieces of the confirmation window: one
// immediate-mode drawing per frame into the current window; no state is kept
// between frames, the caller supplies everything and gets the frame's decision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/appearance.hpp"
#include "app/viewer_identity.hpp"

namespace confirmui {

using account::ViewerIdentity;

enum class Decision { None, Decline, Allow };

struct RequestPanel {
  std::string code;
  uint64_t seconds_left = 0;
  ViewerIdentity identity;
  bool buttons_enabled = false;
  bool password_note = false;
  bool friend_hint = false;
  bool auto_allow = false;
};

// The panel; Escape pressed in this frame declines whatever the buttons did.
Decision draw_request(const RequestPanel& panel);
void header_row();
void identity_row(const ViewerIdentity& identity);
void verification_badge(const ViewerIdentity& identity);
void code_boxes(std::string_view code);
void decision_buttons(bool buttons_enabled, Decision& decision);

// What the pieces compute, apart from drawing.
std::string initials(const ViewerIdentity& identity);
float countdown_fill(uint64_t seconds_left);
bool countdown_warning(uint64_t seconds_left);  // orange below 11 s
std::string countdown_line(uint64_t seconds_left, bool auto_allow);
struct Badge {
  std::string icon, text;
  main::Rgba colour;
};
Badge badge_for(const ViewerIdentity& identity);
inline constexpr main::Rgba kWarning{230, 160, 40, 255};

// Where the last drawn frame put its buttons, in screen coordinates.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct FrameLayout {
  Box allow, decline, close;
  std::string initials;
  float bar_fill = -1;
  main::Rgba bar_colour{};
  bool allow_enabled = false;
};
const FrameLayout& last_layout();

// The request panel's pieces that the cancelled screen draws too, into the same layout.
namespace impl {
void bar_row(float fill, const main::Rgba& colour);
void record_close(Box b);
float area_width();
}  // namespace impl

// The product display name.
inline constexpr std::string_view kBrand = "Brenvik Remote";

}  // namespace confirmui
