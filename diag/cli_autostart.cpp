// --autostart [on|off]: switches the user's autostart, or reports it.
#include <cstdio>

#include "diag/cli_autostart.hpp"
#include "service/autostart.hpp"
#include "service/install_service.hpp"

namespace cli_tools {

// The word after the switch picks the action: on or off changes the setting first, while anything
// else, or no word at all, only reports. A failed change returns 1 before the report; otherwise
// the state is read back afterwards and the result is 0.
int set_autostart(const Args& args, size_t position) {
  std::string word = position + 1 < args.size() ? args[position + 1] : "";
  if (word == "on" || word == "off") {
    if (auto st = autostart::set_enabled(word == "on"); !st) {
      std::fprintf(stderr, "Autostart nicht geaendert: %s\n", st.error().text().c_str());
      return 1;
    }
  }
  auto entry = autostart::run_entry();
  std::printf("Autostart: %s\n", autostart::is_active() ? "an" : "aus");
  std::printf("Eintrag: %s\n", entry ? entry->c_str() : "-");
  std::printf("Dienst: %s\n", service::is_installed() ? "installiert" : "nicht installiert");
  std::printf("Abgeschaltet: %s\n", autostart::is_switched_off() ? "ja" : "nein");
  return 0;
}

}  // namespace cli_tools
