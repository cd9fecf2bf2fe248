// Small pieces that pages and windows of other subsystems draw inside their
// own layout: the organisation pages' labels and toolbar buttons, the session
// picture and waiting text, the confirmation window's cancelled text and the
// connecting screen of a session-window child.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"
#include "app/viewer_identity.hpp"

namespace pieces {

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

// Connection confirmation window: "{} hat die Anfrage zurückgezogen." with the
// display name, or the text for a requester without name and e-mail.
std::string cancelled_text(const account::ViewerIdentity& r);

// Session-window child while connecting; true when its button was clicked.
bool connecting_screen(std::string_view partner_id, bool finished, std::string_view status_text);
// 0.3 x the available height, at least 12, rounded to 1/32 point.
float connecting_top_space(float available_height);

}  // namespace pieces
