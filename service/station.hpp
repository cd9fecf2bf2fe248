// Where this process runs, as the agent logs it at start: its login session,
// its X display (the window station), its desktop and the input desktop.
#pragma once

#include <string>

namespace service {

// "Sitzung {}, Station {}, Desktop {}, Eingabe-Desktop {}".
std::string describe_station();
// The agent's start: logs "Agent laeuft: ..." and starts the input-desktop watch.
void start_agent_desktop_tracking();

}  // namespace service
