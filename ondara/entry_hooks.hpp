// The calls a lower folder makes up into a higher one, set here where both are known.
#pragma once

namespace main {

// The assistant's command host for the host's sessions, with the host bar's gates.
void install_assistant_server();
// The account session's token for the background catalogue's choice on the relay.
void install_background_account();

}  // namespace main
