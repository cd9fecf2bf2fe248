/*
 * Polling loops that each run a pass, sleep for a fixed period and repeat, with the decisions kept
 * in the pass functions and every effect going through hooks. Hooks that are not set are skipped.
 * A stop is noticed only between passes, so a loop may end a whole period after the request.
 */
#include "app/gui_loops.hpp"

#include <chrono>

namespace main {
namespace {

using namespace std::chrono_literals;

constexpr auto kTrayPeriod = 4s;
constexpr auto kPasswordPeriod = 2s;
constexpr auto kFollowPeriod = 2s;
constexpr int64_t kFreshSeconds = 90;

int64_t unix_now(base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

}  // namespace

// A missing query hook counts as "not running". With neither window nor tray the tray is started;
// with both, the icon is removed; otherwise nothing changes.
void agent_tray_pass(const TrayHooks& t) {
  bool ui = t.ui_running && t.ui_running();
  bool tray = t.tray_running && t.tray_running();
  if (!ui && !tray && t.start_tray) t.start_tray();
  if (ui && tray && t.remove_icon) t.remove_icon();
}

void agent_tray_loop(const TrayHooks& tray, base::Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    agent_tray_pass(tray);
    clock.sleep_for(kTrayPeriod);
  }
}

void password_refresh_loop(const std::function<void()>& host_password, base::Clock& clock, std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (host_password) host_password();
    clock.sleep_for(kPasswordPeriod);
  }
}

bool published_is_fresh(const PublishedState& p, int64_t now_unix) {
  if (p.id.empty()) return false;
  if (now_unix < 0 || p.at > now_unix) return true;
  // A record 89 s old still counts, one of 90 s does not.
  return now_unix - p.at < kFreshSeconds;
}

void follow_published_pass(const FollowHooks& h, bool env_password_set, bool hosts_itself, int64_t now_unix) {
  std::optional<std::string> published;
  if (auto rec = h.read_published ? h.read_published() : std::nullopt; rec && published_is_fresh(*rec, now_unix)) {
    // Done before the password cases, so the ID follows a fresh record even when the password
    // comes from the environment.
    if (h.set_id_text) h.set_id_text(rec->id);
    published = rec->password;
  }
  if (env_password_set) {
    if (published && h.set_password) h.set_password(*published);
    return;
  }
  // A process that hosts itself and got no published password reloads its own through the hook and
  // ends the pass.
  if (hosts_itself && !published) {
    if (h.host_password) h.host_password();
    return;
  }
  std::optional<std::string> device = h.load_device_password ? h.load_device_password() : std::nullopt;
  if (!h.set_password) return;
  // The stored device password takes precedence over the published one. With neither, an empty
  // text replaces whatever was set before.
  if (device) {
    h.set_password(*device);
  } else {
    h.set_password(published.value_or(""));
  }
}

void follow_published_state(const FollowHooks& hooks, bool env_password_set, bool hosts_itself, base::Clock& clock,
                            std::stop_token stop) {
  while (!stop.stop_requested()) {
    follow_published_pass(hooks, env_password_set, hosts_itself, unix_now(clock));
    clock.sleep_for(kFollowPeriod);
  }
}

}  // namespace main
