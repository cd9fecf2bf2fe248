// Proof-attempt limits of the host, shared by every incoming request of the
// process: at most 12 admitted attempts in 60 s, and a lock-out per requester
// after repeated wrong proofs. Checked before any password derivation runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"

namespace authguard {

struct FailRecord {
  base::Clock::time_point last{};
  std::optional<base::Clock::time_point> locked_until;
  uint32_t count = 0;
};

struct WrongProofVerdict {
  uint32_t count = 0;
  // Set from the fifth wrong proof on: the lock time in seconds (30, 60, ... 900).
  std::optional<uint32_t> locked_seconds;
};

class Throttle {
 public:
  using time_point = base::Clock::time_point;
  static constexpr size_t kMaxAttemptsPerMinute = 12;
  static constexpr size_t kMaxRecords = 512;

  // None when the attempt may go on (it is then counted); else the wait in seconds (>= 1).
  std::optional<uint32_t> admit(const std::string& requester, time_point now);
  // A correct proof forgets the requester's failures.
  void forget(const std::string& requester);
  WrongProofVerdict wrong_proof(const std::string& requester, time_point now);

  size_t records() const { return failures_.size(); }

 private:
  std::deque<time_point> recent_;
  std::unordered_map<std::string, FailRecord> failures_;
};

// The process-wide throttle under its lock; `f` gets the Throttle&. One record
// for the whole process, whatever callable is passed.
std::mutex& process_throttle_mutex();
Throttle& process_throttle();
template <class F>
auto with_process_throttle(F&& f) {
  std::lock_guard lk(process_throttle_mutex());
  return f(process_throttle());
}

// Lock time for the n-th wrong proof (n >= 5): 30 s shifted left by min(n-5, 16), at most 900 s.
uint32_t lock_seconds(uint32_t count);

}  // namespace authguard
