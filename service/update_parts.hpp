// The update flow's parts that the service and the installer call: the
// leftover clean-up, the service's job step, its update thread and the
// installer's tunnel block. The updater registers them at start; until it does
// each one is empty and the service and the installer run without it.
#pragma once

#include <functional>

namespace setup {
struct InstallLog;
}

namespace service {

struct UpdateParts {
  std::function<void()> remove_leftovers;
  std::function<void()> service_step;  // one step; its state lives in the function
  std::function<void()> update_loop;   // the update thread's body
  std::function<void(setup::InstallLog&)> tunnel_block;
};

// Process-wide; filled before the service or the installer starts.
UpdateParts& update_parts();

}  // namespace service
