// The calls a lower folder makes up into a higher one, set here where both are known.
#pragma once

namespace main {

// The assistant's command host for the host's sessions, with the host bar's gates.
void install_assistant_server();

}  // namespace main
