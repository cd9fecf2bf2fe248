// Small pieces that pages and windows of other subsystems draw inside their
// own layout: the friends page's status and withdraw button, the organisation
// pages' labels and toolbar buttons, the session picture, waiting text and the
// end of the session bar, the confirmation window's header, requester block,
// close button and cancelled view, and the connecting screen of a
// session-window child.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"
#include "app/viewer_identity.hpp"

namespace friends {
struct Friends;
struct Request;
}  // namespace friends

namespace pieces {

// Friends page.
struct FriendsStatus {
  std::string text;
  bool first_colour = false;  // the relay was reached and an account is present
};
FriendsStatus friends_status(bool relay_reached, bool account_present);
// The status at the right end of the current line, centred on its height, at 11
// points in `first` or `second`; returns the text drawn.
std::string friends_panel_status(const friends::Friends& store, main::Rgba first, main::Rgba second);
// "Zurücknehmen" of a sent request: withdraws it, an error's text goes to
// `page_error`; true when clicked.
bool withdraw_button(friends::Friends& store, const friends::Request& r, std::string& page_error);

// Organisation pages.
// "dev.nohit", centred in the available width.
void no_match_label(main::Rgba colour);
// The import button always; the sync button only with an account.
void teamviewer_toolbar(bool& import_open, bool has_account, bool& list_synced);
// "name-or-email · Admin|Mitglied · Organisation Nr. {n}".
std::string org_line_text(std::string_view name, std::string_view email, bool admin, uint64_t org);
// The refresh button and the line's text; true when the button was clicked.
bool org_line(std::string_view text, main::Rgba colour);

// Session window.
struct PictureResponse {
  bool pressed = false;  // clicked, or the button held down on it
  bool clicked = false;  // the primary button released on it
  ImVec2 min{}, max{};
};
// The whole texture at the cursor, `size` points large, sensing clicks.
PictureResponse session_picture(ImTextureID texture, ImVec2 size);
void waiting_text();

// The end of the session bar: the device-list and power buttons and the
// separator before the bar's other controls. The bar's widgets are the session
// window's, handed in here.
struct BarEndWidgets {
  // An icon-only bar button with its tooltip title; no fill gives the bar's plain look.
  std::function<bool(std::string_view icon, std::string_view title, std::optional<main::Rgba> fill)> button;
  std::function<void()> separator;
  // The bar's other controls; they wrap at the screen x `limit`.
  std::function<void(float limit)> others;
  float button_width = 32, separator_width = 7, spacing = 4;
  float right_margin = 6;  // compact form: kept free at the right edge
};
struct BarEnd {
  bool back = false;        // back to the device list
  bool disconnect = false;
};
inline constexpr main::Rgba kDisconnectRed{180, 55, 60, 255};
// Compact (`floating` false): from the right edge leftwards the device-list
// button, the power button and the separator; the other controls wrap in what
// is left, and the cursor ends below the lowest of them. Floating, in a row:
// the other controls, the separator, the power button, the device-list button.
BarEnd session_bar_end(const BarEndWidgets& w, bool floating);

// Connection confirmation window; its pieces lay out in an area `area_width` wide.
// The product name at 12 points in the secondary text colour, ending at the area's right edge.
void confirm_header(float area_width);
// The display name; the e-mail when a name stands above it; the organisation.
void requester_block(const account::ViewerIdentity& r);
// "Schließen", at least 200 x 38, centred in the area; true when clicked.
bool close_button(float area_width);
// "{} hat die Anfrage zurückgezogen." with the display name, or the text for a
// requester without name and e-mail.
std::string cancelled_text(const account::ViewerIdentity& r);
// The crossed circle and the texts of a withdrawn request, each centred in the
// area and wrapped at its width; the time line only with a time.
void cancelled_view(const account::ViewerIdentity& r, std::string_view time_text, float area_width);

// Session-window child while connecting; true when its button was clicked.
bool connecting_screen(std::string_view partner_id, bool finished, std::string_view status_text);
// 0.3 x the available height, at least 12, rounded to 1/32 point.
float connecting_top_space(float available_height);

}  // namespace pieces
