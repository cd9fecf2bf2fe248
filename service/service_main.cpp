/*
 * Runs the service process: run_dispatcher cleans up, starts the side threads, connects to the
 * service controller and then stays in service_main until the supervision hook returns. Two
 * threads share the state here: the control thread receives stop and session events and sets
 * atomic flags, while the supervision on the main thread reads them through stop_requested and
 * take_session_change. Status reports from both go through g_link, which has to be set before
 * either of them reports, since report drops a status while there is no link.
 */
#include "platform/service_manager.hpp"
#include "service/service_main.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/i18n.hpp"
#include "app/install_paths.hpp"
#include "base/thread.hpp"
#include "platform/registry.hpp"
#include "platform/service_supervisor.hpp"
#include "platform/service_table.hpp"
#include "service/logs.hpp"
#include "service/procs.hpp"

namespace service {
namespace {

namespace svc = platform::services;

std::atomic<uint8_t> g_stop{0};
std::atomic<uint8_t> g_session_change{0};
std::atomic<uint32_t> g_checkpoint{0};
std::mutex g_link_mu;
std::shared_ptr<svc::ControllerLink> g_link;  // the status handle

constexpr uint32_t kAccepted = svc::kAcceptStop | svc::kAcceptShutdown | svc::kAcceptSessionChange;
constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ondara";

// Copies the shared pointer under the lock and reports outside it, so a slow controller call does
// not hold the mutex and the link stays alive meanwhile. Checkpoints run on across states: the
// first report carries 0, the next 1.
void report(uint32_t state, uint32_t controls, uint32_t wait_hint) {
  std::shared_ptr<svc::ControllerLink> link;
  {
    std::lock_guard lk(g_link_mu);
    link = g_link;
  }
  if (!link) return;
  svc::ServiceStatus st;
  st.state = state;
  st.controls = controls;
  st.wait_hint = wait_hint;
  st.checkpoint = g_checkpoint.fetch_add(1);
  (void)link->report(st);
}

void refresh_registration() {
  auto def = svc::open(kServiceName);
  if (!def) {
    log("Dienstbeschreibung: Dienst nicht offen: " + def.error().text);
    return;
  }
  if (uint32_t e = set_description(kServiceName); e != 0)
    log("Dienstbeschreibung nicht gesetzt: " + svc::sys_error_text(e));
  // Opened again because set_description saved a definition of its own; def still holds the
  // description from before.
  auto fresh = svc::open(kServiceName);
  if (fresh) {
    fresh->start_type = svc::kStartAuto;
    fresh->display_name = std::string(kDisplayName);
    if (auto r = svc::change_config(kServiceName, *fresh); !r)
      log("Starttyp automatisch nicht gesetzt: " + r.error().text);
  }
}

void migrate_names() {
  if (!main::is_installed()) return;
  std::vector<std::string> lines;
  for (const auto& old : main::old_shortcut_paths()) {
    std::error_code ec;
    if (!std::filesystem::exists(old, ec)) continue;
    auto fresh = old.parent_path() / "Brenvik Remote.desktop";
    std::string desc = old.parent_path() == main::start_menu_shortcut_path().parent_path()
                           ? i18n::tr_fmt("{} - Fernwartung ohne Konto", std::string("Brenvik Remote"))
                           : std::string("Brenvik Remote");
    // The old shortcut is removed after the new one exists, so a failed creation leaves the old
    // entry in place.
    if (auto st = setup::create_shortcut(fresh, main::installed_exe_path(), desc)) {
      std::filesystem::remove(old, ec);
      lines.push_back("shortcut " + old.string() + " -> " + fresh.string());
    } else {
      lines.push_back("shortcut " + old.string() + " not renamed: " + st.error().text());
    }
  }
  using platform::registry::Hive;
  // Without this check a machine that has no uninstall entry would get one holding just a name.
  if (platform::registry::key_exists(Hive::LocalMachine, kUninstallKey)) {
    std::string was = platform::registry::read_string(Hive::LocalMachine, kUninstallKey, "DisplayName").value_or("");
    if (was != "Brenvik Remote") {
      if (auto st = platform::registry::write_string(Hive::LocalMachine, kUninstallKey, "DisplayName", "Brenvik Remote"))
        lines.push_back("Apps & Features name \"" + was + "\" -> \"Brenvik Remote\"");
      else
        lines.push_back("Apps & Features name not set: " + st.error().text());
    }
  }
  for (const auto& l : lines) log("display name: " + l);
}

}  // namespace

std::string description_text() {
  return "Hält Brenvik Remote erreichbar – auch am Anmeldebildschirm und wenn niemand angemeldet ist.";
}

uint32_t set_description(std::string_view name) {
  auto def = svc::open(name);
  if (!def) return def.error().code;
  def->description = description_text();
  if (auto r = svc::change_config(name, *def); !r) return r.error().code;
  return 0;
}

bool stop_requested() { return g_stop.load() != 0; }
// One exchange, not a load and a store: a change arriving between those two would be wiped unseen.
bool take_session_change() { return g_session_change.exchange(0, std::memory_order_acq_rel) != 0; }

uint32_t control_handler(uint32_t control, uint32_t) {
  switch (control) {
    case svc::kControlStop:
    case svc::kControlShutdown:
      g_stop.store(1);
      report(svc::kStopPending, 0, 5000);
      break;
    case svc::kControlInterrogate:
      report(svc::kRunning, kAccepted, 0);
      break;
    case svc::kControlSessionChange:
      g_session_change.store(1, std::memory_order_release);
      break;
    default:
      break;
  }
  return 0;
}

void service_main(const ServiceHooks& hooks) {
  report(svc::kStartPending, 0, 3000);
  log("Dienst startet");
  // RUNNING comes before the registration and renaming work, so their duration does not count
  // against the 3 s start hint.
  report(svc::kRunning, kAccepted, 0);
  refresh_registration();
  migrate_names();
  if (hooks.supervise_agent) hooks.supervise_agent();
  // Has to follow the supervision, which would otherwise start a new agent in place of the killed
  // one.
  if (hooks.kill_agent) hooks.kill_agent();
  log("Dienst beendet");
  report(svc::kStopped, 0, 0);
}

void run_dispatcher(const ServiceHooks& hooks) {
  if (hooks.remove_leftovers) hooks.remove_leftovers();
  if (hooks.updating_flag) {
    if (auto flag = hooks.updating_flag()) {
      std::error_code ec;
      std::filesystem::remove(*flag, ec);
    }
  }
  procs::run_pending_deletes();
  if (hooks.service_step) {
    // The detached thread copies the step and the pause, so it does not depend on hooks staying
    // alive. The pause follows the step: one lasting 2 s with the default 5 s pause begins again
    // after 7 s.
    base::spawn_named("svc-job", [step = hooks.service_step, pause = hooks.job_pause] {
      for (;;) {
        step();
        std::this_thread::sleep_for(pause);
      }
    }).detach();
  }
  if (hooks.update_loop) base::spawn_named("svc-update", hooks.update_loop).detach();
  auto link = svc::ControllerLink::connect();
  if (!link) {
    log("Dienst konnte nicht starten: " + link.error().text);
    return;
  }
  {
    std::lock_guard lk(g_link_mu);
    g_link = *link;
  }
  std::thread handler([l = *link] { l->run_controls([](uint32_t c, uint32_t e) { control_handler(c, e); }); });
  handler.detach();
  service_main(hooks);
}

}  // namespace service
