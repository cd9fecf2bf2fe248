/*
 * Counts failures per key within a sliding window and locks the key for one window length once
 * limits_.failures is reached. note_failure() records and locks; locked_for() gives the time left
 * and drops a lock that has run out.
 */
#include "relay/failure_lock.hpp"

namespace relay {
namespace {

constexpr std::size_t kMaxTracked = 10'000;

}  // namespace

std::chrono::seconds FailureLock::locked_for(const std::string& key) {
  auto it = locked_until_.find(key);
  if (it == locked_until_.end()) return std::chrono::seconds(0);
  auto now = clock_->now();
  // Rounds up, so 0.2 seconds left reads as 1 and a key still locked does not report 0.
  if (now < it->second) return std::chrono::ceil<std::chrono::seconds>(it->second - now);
  locked_until_.erase(it);
  return std::chrono::seconds(0);
}

void FailureLock::note_failure(const std::string& key) {
  auto now = clock_->now();
  if (failures_.size() >= kMaxTracked && !failures_.contains(key)) {
    // Forget the oldest tracks first; a lock-out already made stays.
    for (auto it = failures_.begin(); it != failures_.end();)
      it = it->second.empty() || now - it->second.back() >= limits_.window ? failures_.erase(it) : std::next(it);
    if (failures_.size() >= kMaxTracked) failures_.erase(failures_.begin());
  }
  if (locked_until_.size() >= kMaxTracked)
    for (auto it = locked_until_.begin(); it != locked_until_.end();) it = it->second <= now ? locked_until_.erase(it) : std::next(it);
  auto& times = failures_[key];
  times.push_back(now);
  while (!times.empty() && now - times.front() >= limits_.window) times.pop_front();
  // The track is emptied on a lock, so it takes a full set of new failures to lock again.
  if (times.size() >= limits_.failures) {
    locked_until_[key] = now + limits_.window;
    times.clear();
  }
}

}  // namespace relay
