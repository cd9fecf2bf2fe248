// The window's side of an update the service installs: the request through
// update-now.flag and the wait for the service's answer in update-result.txt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "update/release_feed.hpp"
#include "update/window_install.hpp"

namespace update {

// The service's answer, line 2 of update-result.txt, as the status text.
std::string service_result_text(std::string_view result_file_text);

// Sets the status once: the service's answer, or the no-answer text after 300 rounds of 2 s.
void wait_for_service_result(std::optional<std::string> previous, UpdateState& state, base::Clock& clock);

struct ServiceRequestWorld {
  std::function<bool()> service_running;
  // Runs the waiter (on a thread of its own in the window).
  std::function<void(std::optional<std::string> previous)> start_waiter;
};
ServiceRequestWorld real_service_request_world(UpdateState& state);

// The settings page's install button while the service is installed.
void install_via_service(const ReleaseInfo& release, UpdateState& state, const ServiceRequestWorld& world);

}  // namespace update
