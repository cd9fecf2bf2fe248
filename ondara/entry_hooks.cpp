#include "ondara/entry_hooks.hpp"

#include "assist/aihost.hpp"
#include "host/assistant_hook.hpp"
#include "host/hostbar_registry.hpp"

namespace main {

void install_assistant_server() {
  hostside::set_assistant_server([](const hostside::AssistantRequest& r, const hostside::AssistantPush& push) {
    aihost::Gates gates{[] { return hostbar::control_paused(); }, [] { return hostbar::assistant_notice_on(); },
                        [] { return hostbar::assistant_notice_owner(); }, r.session, {}, {}};
    aihost::serve_request(r.id, r.body, push, gates);
  });
}

}  // namespace main
