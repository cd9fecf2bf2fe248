// The Friends page of the main window: drains the store's events into the friends
// status line, draws invitations, the add-friend form, requests and friends, and
// then runs what a row asked for in this frame (connect to a friend's PC, a
// meeting for a friend, join or dismiss an invitation).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "contacts/friend_notices.hpp"
#include "contacts/presence.hpp"
#include "net/meetings_api.hpp"

namespace app_core {
class App;
struct PresenceRecord;
struct FriendView;
}

namespace app_friends {

// What the rows asked for in one frame; each at most once, the later click wins.
struct PageActions {
  std::optional<std::string> connect_to;
  std::optional<friends::Friend> meeting;
  std::optional<app_meet::InvitationAction> invitation;
};

// View models of the rows (texts already cleaned for display).
struct FriendCardView {
  std::string label, info, hover;  // hover: empty for fewer than two PCs
  bool online = false;
  bool can_connect = false;
};
FriendCardView friend_card_view(const friends::Friend& f);
// Up to 90 characters whole, else the first 89 and "…".
std::string short_message(std::string_view text);

// The meeting created for a friend on a worker; the page takes the result.
struct MeetingJob {
  std::mutex mu;
  std::optional<Result<meet::MyMeeting>> result;
  friends::Friend who;
  std::atomic<bool> running{false};
};

struct MeetingServices {
  std::function<Result<meet::MyMeeting>(const std::string& title)> create_meeting;
  std::function<void(const meet::MyMeeting&)> remember;
  std::function<std::string(const meet::MyMeeting&)> invitation_text;
  std::function<std::string(const meet::MyMeeting&)> meeting_url;
};
MeetingServices meeting_services();
// Replaces the program's meeting services (tests); an empty record brings back the real ones.
void install_meeting_services(MeetingServices services);

// The store start and the link services of the running program.
friends::StartArgs start_args(app_core::App& app);
app_meet::LinkServices link_services();

// The window's friends store, started on first use (none when it cannot start).
std::shared_ptr<friends::Friends> store_of(app_core::App& app);
// The start page's and the rail's views of the store.
std::vector<app_core::FriendView> friend_views(app_core::App& app);
size_t request_count(app_core::App& app);
size_t invitation_count(app_core::App& app);

// Replaces the program's link services (tests install recording ones); an
// empty record brings back the real ones.
void install_link_services(app_meet::LinkServices links);

// The add-friend form's sending: status text, input cleared on success.
void send_request(app_core::App& app, friends::Friends& store);

// Draws the page and runs the actions; `links` serve the invitation cards.
void friends_page(app_core::App& app, const app_meet::LinkServices& links);
void friends_page(app_core::App& app);

// Runs the frame's actions in their order: connect-to, meeting, then the invitation.
void run_actions(app_core::App& app, friends::Friends& store, const PageActions& actions,
                 const app_meet::LinkServices& links);
// Starts the meeting for a friend on a worker; a second one waits for the first.
void invite_friend_to_meeting(app_core::App& app, const friends::Friend& f);
// Takes a finished meeting creation: clipboard, invitation, notice, page Meet.
void take_meeting_result(app_core::App& app);

// Takes one answer into the window's record: online flag and cleaned name per ID;
// IDs the answer leaves out keep what they had.
void merge_presence(app_core::PresenceRecord& record, const presence::States& states);
// The main window's presence thread: the watched IDs from the window, their states back.
void presence_worker(std::shared_ptr<app_core::PresenceRecord> record);

}  // namespace app_friends
