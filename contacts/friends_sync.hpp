// The friends sync: every 20 s, or within half a second of a wake, asks the relay
// for the lists ("stand") and the meeting invitations ("einladungen") and puts
// them into the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "contacts/friend_calls.hpp"
#include "contacts/friends_store.hpp"

namespace friends {

inline constexpr uint64_t kSyncEvery = 20;           // seconds between rounds
inline constexpr uint64_t kInvitationsPause = 600;   // after the relay said "unbekannt"
inline constexpr size_t kMaxInvitations = 50;
inline constexpr size_t kMaxSeenInvitations = 500;

struct SyncDeps {
  // Unix seconds; negative before 1970.
  std::function<int64_t()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Tests end the loop; the program's loop runs for the life of the process.
  std::function<bool()> stop;
  CallLimits limits;
};
SyncDeps real_sync_deps();

// Merges the answer into the book and saves the cache when a list or the account changed.
// True when it changed.
bool merge_stand(Friends& store, const Stand& stand, uint64_t now);
// One round: stand, then invitations when they are not paused.
void sync_round(Friends& store, const SyncDeps& deps);
// One check: a round when woken or due.
void sync_check(Friends& store, const SyncDeps& deps);
void sync_loop(std::shared_ptr<Friends> store, const SyncDeps& deps);
void sync_loop(std::shared_ptr<Friends> store);

}  // namespace friends
