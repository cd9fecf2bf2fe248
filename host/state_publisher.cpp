/*
 * Polls the host state and rewrites the published record when its content changes or the last
 * write is too old. One cycle copies the ID and password, asks the sources about live sessions,
 * and compares a fingerprint of it all with the one last written. state_publisher repeats that
 * cycle until stopped. A source left empty counts as no session, no grant or no names.
 */
#include "host/state_publisher.hpp"

#include <chrono>

#include "app/host_state.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace hostside {
namespace {

using namespace std::chrono_literals;

constexpr auto kTurn = 500ms;
// The timestamp is not in the fingerprint, so this refresh is what renews it while nothing
// changes.
constexpr auto kRefresh = 30s;

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
  return s < 0 ? 0 : uint64_t(s);
}

}  // namespace

std::string publish_fingerprint(std::string_view id, std::string_view password, bool remote, std::string_view meet,
                                const std::vector<std::string>& names) {
  std::string f;
  f.append(id).append("|").append(password).append("|").append(remote ? "true" : "false").append("|");
  f.append(meet).append("|");
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator keeps lists apart that would join to the same text, such as "ab", "c" and "a",
    // "bc".
    if (i) f += '\x1f';
    f += names[i];
  }
  return f;
}

std::string published_desktop() {
  auto v = base::env("VN_DESKTOP");
  if (!v || !base::is_valid_utf8(*v)) return {};
  return *v;
}

// The fingerprint starts empty, which no real one is because of its bars, so the first cycle with
// an ID writes at once. The clock is held by reference and must outlive the publisher.
StatePublisher::StatePublisher(std::shared_ptr<app_core::HostState> state, PublisherSources sources,
                               base::Clock& clock)
    : state_(std::move(state)), sources_(std::move(sources)), clock_(clock), last_write_(clock.now()) {}

bool StatePublisher::cycle() {
  // Each lock only long enough to copy; never both at once.
  std::string id = state_->host_id.get();
  std::string password = state_->password.get();
  // Nothing is written or remembered without an ID, so an earlier record stays as it is.
  if (id.empty()) return false;

  Published p;
  p.remote = sources_.any_session_live && sources_.any_session_live();
  p.meet = sources_.newest_grant_fp ? sources_.newest_grant_fp() : std::string();
  if (p.remote && sources_.controller_names) p.names = sources_.controller_names();

  std::string fp = publish_fingerprint(id, password, p.remote, p.meet, p.names);
  auto now = clock_.now();
  if (fp == last_fingerprint_ && now - last_write_ < kRefresh) return false;

  p.id = std::move(id);
  p.password = std::move(password);
  p.at = unix_seconds(clock_.wall_now());
  // Read only when writing and not part of the fingerprint: a change here alone triggers no write.
  p.desktop = published_desktop();
  if (sources_.write) sources_.write(p);
  // Remembered also when the write failed: the next try comes with a change or the refresh.
  last_fingerprint_ = std::move(fp);
  last_write_ = now;
  return true;
}

void state_publisher(std::shared_ptr<app_core::HostState> state, PublisherSources sources, base::Clock& clock,
                     std::stop_token stop) {
  StatePublisher pub(std::move(state), std::move(sources), clock);
  while (!stop.stop_requested()) {
    pub.cycle();
    // A stop request made during this sleep is noticed only when it ends.
    clock.sleep_for(kTurn);
  }
}

}  // namespace hostside
