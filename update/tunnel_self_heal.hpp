// The service's repair of an enrolled PC whose tunnel service is not automatic
// and running: checked at most once a minute, activated at most every 10 minutes.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "update/tunnel_program.hpp"

namespace update {

struct SelfHealState {
  std::optional<base::Clock::time_point> last_check, last_attempt;
  std::optional<std::string> last_message;
};

struct SelfHealWorld {
  base::Clock* clock = nullptr;
  std::function<bool()> enrolled;
  std::function<std::optional<setup_service::SvcState>()> service_state;
  std::function<Result<std::string>()> activate;
  std::function<void(const std::string&)> service_log, install_log;
};
SelfHealWorld real_self_heal_world(std::function<void(const std::string&)> service_log,
                                   std::function<void(const std::string&)> install_log);

// True while the tunnel clean-up unenrols the PC; the self-heal then keeps still.
extern std::atomic<bool> tunnel_cleanup_active;

void tunnel_self_heal(SelfHealState& state, const SelfHealWorld& world);

}  // namespace update
