/*
 * Polls twice a second for the desktop that receives input. When that is no longer the agent's
 * own, it writes the new name to a file and ends the process, in that order, so the name is on
 * record before the exit. desktop_watch reaches the system through the DesktopApi callbacks, and
 * spawn_desktop_watch runs it on a detached thread with the real ones.
 */
#include "host/desktop_watch.hpp"

#include <cctype>
#include <cstdlib>
#include <thread>

#include "app/logs.hpp"
#include "base/files.hpp"
#include "base/thread.hpp"
#include "host/service_bits.hpp"

namespace service {

namespace {

using namespace std::chrono_literals;

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, so bytes above 0x7F are cast first.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The service starts agents only on these two; anything else is not written.
std::string known_desktop(std::string_view name) {
  if (ieq(name, "Default")) return "Default";
  if (ieq(name, "Winlogon")) return "Winlogon";
  return {};
}

}  // namespace

DesktopApi system_desktops() {
  DesktopApi api;
  api.own_desktop = [] { return std::string("Default"); };
  api.input_desktop = [] { return input_desktop_name(); };
  // _Exit skips destructors and exit handlers, which could otherwise run while other threads still
  // use their objects.
  api.exit_process = [](int code) { std::_Exit(code); };
  api.clock = base::system_clock().get();
  return api;
}

void desktop_watch(const DesktopApi& api) {
  base::Clock& clock = *api.clock;
  clock.sleep_for(2s);
  std::string own = api.own_desktop ? api.own_desktop() : std::string();
  if (own.empty()) return;
  bool unknown_logged = false;
  for (;;) {
    std::string target;
    auto input = api.input_desktop();
    if (input) {
      if (!input->empty() && !ieq(*input, own)) target = *input;
    } else if (input.error() == 5 && !ieq(own, "Winlogon")) {
      // Other errors leave the target empty, so the agent stays and the next poll asks again.
      target = "Winlogon";
    }
    if (!target.empty()) {
      std::string known = known_desktop(target);
      if (known.empty()) {
        if (!unknown_logged) log("Eingabe liegt auf " + target + " - kein Desktop fuer den Agenten, er bleibt");
        // Set once and never reset, so an unknown desktop does not fill the log at each poll.
        unknown_logged = true;
      } else {
        log("Eingabe liegt auf " + known + " - Agent wechselt dorthin (war " + own + ")");
        (void)base::write_file_atomic(desktop_file(), known);
        clock.sleep_for(150ms);
        api.exit_process(kExitDesktopChanged);
        // Reached when a supplied exit_process returns; the loop must not go on after that.
        return;
      }
    }
    clock.sleep_for(500ms);
  }
}

void spawn_desktop_watch() {
  try {
    std::thread([] {
      base::set_current_thread_name("desktop-watch");
      desktop_watch(system_desktops());
    }).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::_Exit(1);
  }
}

}  // namespace service
