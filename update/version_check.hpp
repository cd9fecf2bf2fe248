// The window's look for a newer build: at start and every 30 minutes, with a
// pending release tried again each minute; and the settings page's manual check.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.hpp"
#include "update/release_feed.hpp"
#include "update/window_install.hpp"

namespace update {

struct CheckWorld {
  std::function<Result<ReleaseInfo>()> fetch;
  std::function<void(std::chrono::seconds)> sleep;
  InstallWorld install;
};

// One check and the 30 minutes after it.
void background_check_round(UpdateState& state, const CheckWorld& world);
[[noreturn]] void background_check_loop(UpdateState& state, const CheckWorld& world);
// Clears leftovers of earlier updates and starts the loop on its own thread.
void start_background_check(UpdateState& state, CheckWorld world);
// One manual check: reports and offers, never installs.
void check_now(UpdateState& state, const std::function<Result<ReleaseInfo>()>& fetch);

}  // namespace update
