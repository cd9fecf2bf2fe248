/*
 * Repairs the tunnel service of an enrolled PC, at most one activation per call. The caller must
 * keep the same SelfHealState between calls: its times carry the check and retry limits, and its
 * last message keeps repeats out of the install log while the service log gets them all.
 */
#include "update/tunnel_self_heal.hpp"

namespace update {

std::atomic<bool> tunnel_cleanup_active{false};

void tunnel_self_heal(SelfHealState& s, const SelfHealWorld& w) {
  using namespace std::chrono_literals;
  const auto now = w.clock->now();
  if (s.last_check && now - *s.last_check < 60s) return;
  // Stamped before the tests below, so a PC that is not enrolled also waits the full 60 seconds.
  s.last_check = now;
  if (!w.enrolled()) return;
  auto st = w.service_state();
  if (!st) return;
  std::string message;
  if (st->auto_start && st->running) {
    // Without an attempt behind it a healthy service goes unlogged; after one, recovery is
    // reported once and the reset frees the next failure from the 10-minute wait.
    if (!s.last_attempt) return;
    message = "tunnel self-heal: OndaraTunnel automatic and running again";
    s.last_attempt.reset();
  } else {
    const char* problem = st->auto_start ? "automatic but stopped"
                          : st->running  ? "start type DEMAND"
                                         : "start type DEMAND and stopped";
    if (s.last_attempt && now - *s.last_attempt < 600s) return;
    auto done = w.activate();
    if (done) {
      message = std::string("tunnel self-heal: PC is enrolled but OndaraTunnel was ") + problem +
                " - activated: " + setup_service::output_summary(*done);
    } else {
      message = std::string("WARN  tunnel self-heal: PC is enrolled but OndaraTunnel is ") + problem +
                " - activation failed: " + done.error().text() +
                " (next try in 10 min; details in " + setup_service::tunnel_data_dir().string() + "/audit.log)";
    }
    // Success counts too: activated at 0 s, a service found stopped at 60 s is left alone until
    // 600 s.
    s.last_attempt = now;
  }
  w.service_log(message);
  if (s.last_message != message) w.install_log(message);
  s.last_message = message;
}

SelfHealWorld real_self_heal_world(std::function<void(const std::string&)> service_log,
                                   std::function<void(const std::string&)> install_log) {
  SelfHealWorld w;
  w.clock = base::system_clock().get();
  w.enrolled = [] { return setup_service::tunnel_enrolled(setup_service::tunnel_data_dir()); };
  w.service_state = setup_service::tunnel_service_state;
  w.activate = [] { return setup_service::activate_tunnel(setup_service::tunnel_exe_path()); };
  w.service_log = std::move(service_log);
  w.install_log = std::move(install_log);
  return w;
}

}  // namespace update
