// The loop around viewer sessions: runs one for a partner, shows its progress in
// the shared status text, retries a live session that broke off after a growing
// pause with a countdown, and leaves a final text when it gives up.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/host_state.hpp"
#include "base/clock.hpp"
#include "viewer/session/viewer_session.hpp"

namespace viewer {

inline constexpr uint32_t kMaxRetries = 6;

// The pause before retry `attempt` (0-based): 1, 2, 4, 8, 16, 30 seconds.
uint32_t retry_pause_seconds(uint32_t attempt);

using SessionRunner = std::function<SessionResult(std::string_view partner_id, const Credential&, std::stop_token)>;

struct LoopOptions {
  std::shared_ptr<base::Clock> clock;  // for the countdown; the system clock when empty
  SessionOptions session;              // handed to run_session
  std::string relay_url;               // the shared state's relay URL when empty
  SessionRunner run;                   // run_session when empty (tests script the sessions)
};

// Runs until it gives up; a stop request ends it early without a final text.
void connect_loop(std::string partner_id, Credential credential, std::shared_ptr<app_core::HostState> shared,
                  LoopOptions options = {}, std::stop_token stop = {});

}  // namespace viewer
