// The Friends page of the main window: drains the store's events into the friends
// notice, draws invitations, requests and friends, and then runs what a row asked
// for in this frame (connect to a friend's PC, join or dismiss an invitation).
#pragma once

#include <optional>
#include <string>

#include "contacts/friend_notices.hpp"

namespace app_core {
class App;
}

namespace app_friends {

// What the rows asked for in one frame; each at most once.
struct PageActions {
  std::optional<std::string> connect_to;
  std::optional<app_meet::InvitationAction> invitation;
};

// The store start and the link services of the running program.
friends::StartArgs start_args(app_core::App& app);
app_meet::LinkServices link_services();

// The window's friends hooks (navigation badge, start page) read the store, which
// they start on first use; hooks already set are kept.
void fill_friend_services(app_core::App& app);

// Replaces the program's link services (tests install recording ones); an
// empty record brings back the real ones.
void install_link_services(app_meet::LinkServices links);

// Draws the page and runs the actions; `links` serve the invitation cards.
void friends_page(app_core::App& app, const app_meet::LinkServices& links);
void friends_page(app_core::App& app);

// Runs the frame's actions in their order: connect-to, then the invitation.
void run_actions(app_core::App& app, friends::Friends& store, const PageActions& actions,
                 const app_meet::LinkServices& links);

}  // namespace app_friends
