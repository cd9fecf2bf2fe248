/*
 * Keeps a sliding window of admitted attempts for the process and a failure record per requester.
 * `admit` comes before a proof is tested, then `wrong_proof` or `forget` records the result; the
 * class has no lock itself, so callers go through with_process_throttle.
 */
#include "host/authguard_throttle.hpp"

#include <algorithm>

namespace authguard {
namespace {

using namespace std::chrono;

// Whole seconds are cut off, so 0.4 s would become 0; the floor of 1 keeps a refusal from reading
// as no wait.
uint32_t clamp_wait(nanoseconds d) {
  auto s = duration_cast<seconds>(d).count();
  return uint32_t(std::clamp<int64_t>(s, 1, 4294967295));
}

}  // namespace

std::mutex& process_throttle_mutex() {
  static std::mutex mu;
  return mu;
}

Throttle& process_throttle() {
  static Throttle throttle;
  return throttle;
}

uint32_t lock_seconds(uint32_t count) {
  // Count 6 gives 60 s; count 10 gives 960, cut to 900. A count below 5 would wrap around.
  uint32_t shift = std::min<uint32_t>(count - 5, 16);
  return uint32_t(std::min<uint64_t>(30ull << shift, 900));
}

std::optional<uint32_t> Throttle::admit(const std::string& requester, time_point now) {
  std::erase_if(failures_, [&](const auto& kv) {
    const FailRecord& r = kv.second;
    bool locked = r.locked_until && *r.locked_until > now;
    return !locked && now >= r.last && now - r.last >= hours(1);
  });
  if (auto it = failures_.find(requester); it != failures_.end()) {
    it->second.last = now;
    if (it->second.locked_until && *it->second.locked_until > now) return clamp_wait(*it->second.locked_until - now);
  }
  while (!recent_.empty() && now >= recent_.front() && now - recent_.front() >= seconds(60)) recent_.pop_front();
  // With the oldest of 12 attempts 45 s ago, the wait is 15 s.
  if (recent_.size() >= kMaxAttemptsPerMinute) return clamp_wait(seconds(60) - (now - recent_.front()));
  recent_.push_back(now);
  return std::nullopt;
}

void Throttle::forget(const std::string& requester) { failures_.erase(requester); }

WrongProofVerdict Throttle::wrong_proof(const std::string& requester, time_point now) {
  if (failures_.size() >= kMaxRecords && !failures_.contains(requester)) failures_.erase(failures_.begin());
  FailRecord& r = failures_[requester];
  if (r.count < UINT32_MAX) ++r.count;
  r.last = now;
  WrongProofVerdict v{r.count, std::nullopt};
  if (r.count >= 5) {
    v.locked_seconds = lock_seconds(r.count);
    r.locked_until = now + seconds(*v.locked_seconds);
  }
  return v;
}

}  // namespace authguard
