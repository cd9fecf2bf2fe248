// The agent's state publisher: every 500 ms it looks at the host's ID, password
// and live sessions and rewrites state.json at once when anything changed, and at
// least every 30 seconds while nothing does.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "host/published.hpp"

namespace app_core {
struct HostState;
}

namespace hostside {

// Where the publisher looks and writes; the host-bar registry and
// write_published in the agent, fakes in tests.
struct PublisherSources {
  std::function<bool()> any_session_live;
  std::function<std::string()> newest_grant_fp;
  std::function<std::vector<std::string>()> controller_names;
  std::function<void(const Published&)> write;  // failures are the writer's to drop
};

// id|password|remote|meet|names, the names joined with U+001F; memory only.
std::string publish_fingerprint(std::string_view id, std::string_view password, bool remote, std::string_view meet,
                                const std::vector<std::string>& names);

// VN_DESKTOP when set and valid UTF-8, else empty.
std::string published_desktop();

class StatePublisher {
 public:
  StatePublisher(std::shared_ptr<app_core::HostState> state, PublisherSources sources, base::Clock& clock);
  // One turn without the wait; true when it wrote.
  bool cycle();

 private:
  std::shared_ptr<app_core::HostState> state_;
  PublisherSources sources_;
  base::Clock& clock_;
  std::string last_fingerprint_;
  base::Clock::time_point last_write_;
};

// The publisher thread's body: a turn, then 500 ms, until stopped.
void state_publisher(std::shared_ptr<app_core::HostState> state, PublisherSources sources, base::Clock& clock,
                     std::stop_token stop);

}  // namespace hostside
