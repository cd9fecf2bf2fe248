// The process entry only forwards: the `main::` namespace of the program must
// not be visible beside the function ::main.
#include "base/process_end.hpp"
#include "platform/child_process.hpp"
#include "platform/machine_rights.hpp"
#include "platform/service_supervisor.hpp"

int ondara_entry(int argc, char** argv);

// Returning from main would run the library clean-ups under threads still at work.
int main(int argc, char** argv) {
  // This process reads it; none of its children may (a child's prompt decides by itself).
  platform::withhold_env("VN_AUTOCONFIRM");
  // A service supervisor is this program started anew; it never comes back here.
  platform::services::run_supervisor_if_asked();
  // The agent in a user's session holds the machine's secrets; its user may not read its memory.
  machine_rights::guard_program_process();
  base::end_process(ondara_entry(argc, argv));
}
