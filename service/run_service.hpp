// The three service commands of the program entry.
#pragma once

namespace service {

// `--service`: the service under its supervisor; from a console it logs the
// failed connection and returns 1.
int run_service_command();

}  // namespace service
