// Lock-out after failed password tries: so many failures of one key (an account, an
// address, a meeting) within the window lock it for the window. Not thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/clock.hpp"

namespace relay {

struct FailureLimits {
  std::size_t failures = 5;
  std::chrono::seconds window{15 * 60};
};

class FailureLock {
 public:
  FailureLock(std::shared_ptr<base::Clock> clock, FailureLimits limits) : clock_(std::move(clock)), limits_(limits) {}

  // How long the key stays locked; zero when it is not.
  std::chrono::seconds locked_for(const std::string& key);
  bool locked(const std::string& key) { return locked_for(key) > std::chrono::seconds(0); }
  void note_failure(const std::string& key);

 private:
  std::shared_ptr<base::Clock> clock_;
  FailureLimits limits_;
  std::map<std::string, std::deque<base::Clock::time_point>> failures_;
  std::map<std::string, base::Clock::time_point> locked_until_;
};

}  // namespace relay
