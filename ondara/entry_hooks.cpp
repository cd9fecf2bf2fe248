/*
 * Registers two callbacks: one serves each assistant request with gates that ask the host bar
 * afresh whenever they are called, the other loads the account session anew for each token request
 * and gives nullopt when no session loads.
 */
#include "ondara/entry_hooks.hpp"

#include "assist/aihost.hpp"
#include "host/assistant_hook.hpp"
#include "host/hostbar_registry.hpp"
#include "media/bgeffect/catalog.hpp"
#include "net/account_session.hpp"

namespace main {

void install_assistant_server() {
  hostside::set_assistant_server([](const hostside::AssistantRequest& r, const hostside::AssistantPush& push) {
    aihost::Gates gates{[] { return hostbar::control_paused(); }, [] { return hostbar::assistant_notice_on(); },
                        [] { return hostbar::assistant_notice_owner(); }, r.session, {}, {}};
    aihost::serve_request(r.id, r.body, push, gates);
  });
}

void install_background_account() {
  bgeffect::catalog::set_account_token([]() -> std::optional<std::string> {
    if (auto s = account::load_session()) return s->token;
    return std::nullopt;
  });
}

}  // namespace main
