// The Friends page's record.
#pragma once

#include <memory>
#include <string>

namespace friends {
struct Friends;
}
namespace app_friends {
struct MeetingJob;
}

namespace app_core {

struct FriendView {
  std::string id;
  std::string label;
  bool online = false;
};

// The friends store (made on first use), the page's status line, the add-friend input and
// the meeting being made for a friend.
struct FriendsPageState {
  std::shared_ptr<friends::Friends> store;
  std::string status;
  std::string input;
  std::shared_ptr<app_friends::MeetingJob> meeting;
};

}  // namespace app_core
