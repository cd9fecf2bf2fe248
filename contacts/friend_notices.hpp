// What the Friends page makes of the store's events and of a click on an
// invitation card: the friends notice, and a meeting link opened in a browser's
// app window only when it is a plain web link to the meeting page.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/webpanel_text.hpp"  // web::is_under_base
#include "contacts/friends_store.hpp"

namespace friends {

// The notice text of one event, its names and title cleaned; none for a refresh.
std::optional<std::string> notice_text(const FriendEvent& event);
// Takes every waiting event off the list; the notice of the last one that has a
// text replaces `notice`.
void drain_events(EventList& events, std::string& notice);

}  // namespace friends

namespace app_meet {

// Written by an invitation card: join (true) or dismiss (false).
struct InvitationAction {
  std::string id;
  std::string link;
  bool join = false;
};

enum class LaunchOutcome { Started, Failed };

struct LinkServices {
  std::function<std::string()> meeting_web_base;
  std::function<std::string()> relay_base;
  std::function<LaunchOutcome(const std::string& url)> open_app_window;
  // Starts the relay's dismissal of these invitation ids on a worker.
  std::function<void(friends::RelayContext, std::vector<std::string>)> dismiss;
};

// Only an http(s) link without white space, quotes or control characters is
// handed to a browser.
bool is_plain_web_link(std::string_view link);
// The link with "app=1" added, unless it holds "app=" already.
std::string app_mode_url(const std::string& link);

// Joins or dismisses; sets `notice` for a join. The invitation is dropped here and
// at the relay, except when no browser could be started for a join.
void open_meeting_link(friends::Friends& store, const InvitationAction& action, std::string& notice,
                       const LinkServices& services);

}  // namespace app_meet
