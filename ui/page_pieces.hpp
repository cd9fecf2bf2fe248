// Small pieces that pages and windows of other subsystems draw inside their
// own layout: status labels, toolbar buttons, the requester block and the
// cancelled view of the confirmation window, the session picture and the
// connecting screen of a session-window child.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/appearance.hpp"

namespace pieces {

// Contacts page.
void friends_panel_status(bool relay_reached, bool account_present, main::Rgba first, main::Rgba second);
std::string_view friends_panel_status_text(bool relay_reached, bool account_present);
// A sent request's withdraw button; `decline` is the friends store's decline (an error text or none).
void withdraw_button(const std::string& label, const std::function<std::optional<std::string>(const std::string&)>& decline,
                     std::string& page_error);
std::string contact_label(std::string_view name, std::string_view key, std::string_view handle);

// Organisation pages.
void no_match_label(main::Rgba colour);
// The import button always; the sync button only with an account.
void teamviewer_toolbar(bool& import_open, bool has_account, bool& list_synced);
// "name-or-email · Admin|Mitglied · Organisation Nr. {n}" from the status JSON text.
std::string org_line_text(std::string_view status_json, bool admin);
// Returns true when the refresh button was clicked.
bool org_line(std::string_view status_json, bool admin, main::Rgba colour);

// Session window.
struct PictureResponse {
  bool pressed = false;
  ImVec2 min{}, max{};
};
PictureResponse session_picture(ImTextureID texture, ImVec2 size);
void waiting_text();
struct BarEnd {
  bool back = false;
  bool disconnect = false;
};
// The bar's own buttons come from the session window (`other_buttons`).
BarEnd session_bar_end(const std::function<void()>& other_buttons,
                       const std::function<bool(std::string_view icon, std::string_view text)>& bar_text_button);

// Connection confirmation window.
struct Requester {
  std::string name, email, org_name;
  uint32_t org = 0;
};
std::string display_name(const Requester& r);
void confirm_header();
void requester_block(const Requester& r);
bool close_button();
void cancelled_view(const Requester& r, std::string_view time_text);
std::string cancelled_text(const Requester& r);

// Session-window child while connecting; true when its button was clicked.
bool connecting_screen(std::string_view partner_id, bool finished, std::string_view status_text);
// 0.3 x the available height, at least 12, rounded to 1/32 point.
float connecting_top_space(float available_height);

}  // namespace pieces
