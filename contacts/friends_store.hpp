// The one contacts store of the main window: the cached address book, received
// invitations, the account token the relay is asked with, and the bounded queue
// of events the Friends page turns into notices. Shared by handle between the
// window and the friends sync thread; every part the two touch has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "contacts/records.hpp"

namespace friends {

namespace fs = std::filesystem;

inline constexpr size_t kMaxRequests = 200;
inline constexpr size_t kMaxEvents = 20;  // more than this and the oldest goes

// How much of a contact's label and of a meeting title the pages show.
inline constexpr size_t kMaxLabelChars = 80;
inline constexpr size_t kMaxTitleChars = 200;

struct FriendEvent {
  enum class Kind : uint8_t {
    Refreshed,
    RequestSent,
    RequestMatched,
    Accepted,
    Declined,
    Removed,
    InvitationDelivered,
    InvitationUndeliverable,
    Invited,
    Error,
  };
  Kind kind = Kind::Refreshed;
  std::string text{};   // the label, the inviter or the error text
  std::string title{};  // Invited: the meeting title
  uint64_t friends = 0, requests = 0;  // Refreshed
  bool operator==(const FriendEvent&) const = default;
};

struct EventList {
  std::mutex mu;
  std::deque<FriendEvent> items;
};

// Appends, dropping the oldest first when more than kMaxEvents wait.
void push_event(EventList& list, FriendEvent event);
// The oldest waiting event, taken off the list.
std::optional<FriendEvent> pop_event(EventList& list);

// The four texts a relay call needs, copied out of the store.
struct RelayContext {
  std::string relay, identity, token, device_name;
};

struct Friends {
  std::string relay;     // set once
  std::string identity;  // set once: 64 hex digits
  fs::path config_dir;   // set once: where freunde.json lives
  // Starts a relay call's worker; empty: a detached thread (tests collect them instead).
  std::function<void(std::function<void()>)> start_worker;
  std::shared_ptr<EventList> events = std::make_shared<EventList>();
  std::shared_ptr<std::atomic<bool>> wake = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex device_name_mu;
  std::string device_name;
  mutable std::mutex token_mu;
  std::string token;
  mutable std::mutex book_mu;
  Buch book;
  mutable std::mutex invitations_mu;
  std::vector<Einladung> invitation_list;
  mutable std::mutex seen_mu;
  std::set<std::string> seen_invitations;
  mutable std::mutex lookup_mu;
  std::map<std::string, std::string> lookup;

  std::atomic<uint64_t> last_sync{0};
  std::atomic<uint64_t> invitations_retry_at{0};
  std::atomic<bool> started{false};
  std::atomic<bool> busy{false};
  std::atomic<bool> relay_reached{false};

  // Copies, each taken under its lock.
  std::vector<Request> incoming_requests() const;
  std::vector<Request> outgoing_requests() const;
  std::vector<Einladung> invitations() const;
  // Online friends first, then by lower-cased label (full Unicode), book order for ties.
  std::vector<Friend> sorted_friends() const;
  // Removes every invitation with this id, the others keep their order.
  void remove_invitation(const std::string& id);
  RelayContext relay_context() const;
};

// What the store's first start takes from the main window.
struct StartArgs {
  fs::path config_dir;
  std::string relay;                          // the relay address of the host state
  std::optional<std::string> session_token;   // set while signed in
  std::function<std::string()> identity;      // the machine identity
  std::function<std::string()> device_name;
  // Starts the sync with its own handle; the default runs the registered sync body
  // on a detached thread.
  std::function<void(std::shared_ptr<Friends>)> start_sync;
};

// The name when it holds more than white space, else "@handle", else the grouped ID.
std::string label(const Friend& f);
std::string label(const Request& r);
// Full Unicode lower case of a UTF-8 text (stray bytes become U+FFFD).
std::string lower_case(std::string_view text);

// The store behind `slot`: made, loaded and its sync started on the first call;
// every later call returns the same store and does nothing else.
std::shared_ptr<Friends> get_or_start(std::shared_ptr<Friends>& slot, const StartArgs& args);

// The body the default starter runs for the rest of the process (the friends sync).
void set_sync_body(std::function<void(std::shared_ptr<Friends>)> body);

fs::path cache_path(const fs::path& config_dir);
fs::path backup_path(const fs::path& config_dir);
// freunde.json, else freunde.bak.json, else an empty book; no file is changed.
Buch load_cache(const fs::path& config_dir);
// Copies freunde.json over the backup, then writes freunde.json.tmp and renames it
// into place. Failures leave the files as they were and are not reported.
void save_cache(const fs::path& config_dir, const Buch& book);

// At most kMaxRequests: the oldest sent requests go first, then the oldest
// received ones; the last entry (the request just added) always stays.
void cap_requests(std::vector<Request>& list);

}  // namespace friends
